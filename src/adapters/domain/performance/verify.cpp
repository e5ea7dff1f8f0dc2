/*
 * Builds the programs before and after a rewrite with the same flags and remembers the results in
 * the check's context. get_or_build_pair collects flags and compiler, looks both program texts up
 * in the context's cache and builds what is missing through the functions that detail::builders
 * returns. Those are the real ones bound to the caller's runner, overlaid member by member with a
 * fake set while a ScopedBuilders has one installed in the process-wide slot. A null context is
 * accepted by the functions that take one and means default compiler and dialect, no added flags
 * and no cache.
 */
#include "adapters/domain/performance/verify.hpp"

#include <any>
#include <future>
#include <mutex>

#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/build/symbols.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance {

namespace build = cpp::build;

namespace {

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}

// Read and written with seam_mutex held; an empty slot means the real builders.
std::optional<detail::Builders>& installed() {
  static std::optional<detail::Builders> fake;
  return fake;
}

// Each holds the runner: a build may outlive the call that asked for it.
detail::Builders real_builders(const std::shared_ptr<const runtime::ProcessRunner>& runner) {
  return detail::Builders{
      .compile = [runner](const build::BuildRequest& r) { return build::compile_program(*runner, r); },
      .compile_pair = [runner](const build::BuildRequest& a,
                               const build::BuildRequest& b) { return build::compile_pair(*runner, a, b); },
      .sanitizer_toolchain = [runner] { return build::sanitizer_toolchain(*runner); },
      .tsan_toolchain = [runner] { return build::tsan_toolchain(*runner); },
      .sanitizer_prediction = [runner] { return build::predicted_sanitizer_toolchain(*runner); },
      .tsan_prediction = [runner] { return build::predicted_tsan_toolchain(*runner); },
      .new_symbols = [runner](const build::UnitObjects& u) { return build::new_symbol_refusal(*runner, u); },
      .coverage = [runner](const CoverageRun& run) { return judge_coverage(*runner, run); },
      .bench_size = [runner](const std::string& orig) { return runtime::fitting_size(*runner, orig); },
      .limit_size =
          [runner](const std::string& orig) {
            return runtime::fitting_size(*runner, orig, static_cast<int>(LIMIT_PROBE_TOP));
          },
  };
}

// The result points into the context's cache, so it has to be copied before that entry is
// replaced. The pointer form of any_cast gives null for an entry of another type, which then
// counts as a miss.
const build::Artifact* cached(const engine::VerifyCtx* ctx, const std::string& prog) {
  if (!ctx) return nullptr;
  auto it = ctx->cache.find(prog);
  if (it == ctx->cache.end()) return nullptr;
  return std::any_cast<build::Artifact>(&it->second);
}

}  // namespace

namespace detail {

// Returns a copy made under the mutex, so builds run without it and the set stays usable after the
// fake is uninstalled.
Builders builders(std::shared_ptr<const runtime::ProcessRunner> runner) {
  Builders b = real_builders(runner);
  std::lock_guard lock(seam_mutex());
  if (const auto& fake = installed()) {
    if (fake->compile) {
      b.compile = fake->compile;
      b.compile_pair = [compile = fake->compile](const build::BuildRequest& x, const build::BuildRequest& y) {
        // Both builds are waited for before either get(), so an exception from the first surfaces
        // only when the second has ended too.
        auto fa = std::async(std::launch::async, compile, x);
        auto fb = std::async(std::launch::async, compile, y);
        fa.wait();
        fb.wait();
        return std::pair{fa.get(), fb.get()};
      };
    }
    // Comes after the pair derived from `compile`, so that an explicit fake pair wins.
    if (fake->compile_pair) b.compile_pair = fake->compile_pair;
    // A prediction of the real probe's answer says nothing of a fake probe's.
    auto probe = [](auto& real, auto& real_prediction, const auto& fake_probe, const auto& fake_prediction) {
      if (fake_probe) {
        real = fake_probe;
        real_prediction = [] { return std::optional<build::Toolchain>(); };
      }
      // Comes after the reset above, so a prediction the fake does give survives it; given alone,
      // it overlays the real probe's.
      if (fake_prediction) real_prediction = fake_prediction;
    };
    probe(b.sanitizer_toolchain, b.sanitizer_prediction, fake->sanitizer_toolchain,
          fake->sanitizer_prediction);
    probe(b.tsan_toolchain, b.tsan_prediction, fake->tsan_toolchain, fake->tsan_prediction);
    // The empty function left for a building fake has to be tested for before a call, since
    // calling an empty std::function throws.
    if (fake->coverage)
      b.coverage = fake->coverage;
    else if (fake->compile || fake->compile_pair)
      b.coverage = nullptr;
    if (fake->bench_size)
      b.bench_size = fake->bench_size;
    else if (fake->compile || fake->compile_pair)
      b.bench_size = [](const std::string&) { return runtime::DEFAULT_BENCH_N; };
    // Has to follow the bench_size step, whose outcome it reuses: a fake with only `compile` gets
    // DEFAULT_BENCH_N for both sizes.
    if (fake->limit_size)
      b.limit_size = fake->limit_size;
    else if (fake->bench_size || fake->compile || fake->compile_pair)
      b.limit_size = b.bench_size;
    if (fake->new_symbols)
      b.new_symbols = fake->new_symbols;
    else if (fake->compile || fake->compile_pair)
      b.new_symbols = [](const build::UnitObjects&) { return std::optional<std::string>(); };
  }
  return b;
}

}  // namespace detail

namespace testing {

// The former slot content is kept for the destructor to put back, so guards that nest have to end
// in reverse order.
ScopedBuilders::ScopedBuilders(detail::Builders fake) {
  std::lock_guard lock(seam_mutex());
  previous_ = installed();
  installed() = std::move(fake);
}

ScopedBuilders::~ScopedBuilders() {
  std::lock_guard lock(seam_mutex());
  installed() = std::move(previous_);
}

}  // namespace testing

std::string check_cxx(const engine::VerifyCtx* ctx) {
  return ctx && !ctx->cxx.empty() ? ctx->cxx : build::default_cxx();
}

// Searches from the back because the compiler lets the last "-std=" win: "-std=c++17 -O1
// -std=c++20" gives "-std=c++20". The runner is used only when there is none.
std::string check_dialect(const runtime::ProcessRunner& runner, const engine::VerifyCtx* ctx) {
  if (ctx)
    for (auto it = ctx->extra_cflags.rbegin(); it != ctx->extra_cflags.rend(); ++it)
      if (it->rfind("-std=", 0) == 0) return *it;
  return build::raised_gnu_dialect(runner, check_cxx(ctx));
}

std::vector<std::string> target_flags(const engine::VerifyCtx* ctx) {
  std::vector<std::string> out;
  if (ctx)
    for (const auto& f : ctx->opt_flags)
      if (f.rfind("-m", 0) == 0 || cpp::build::fp_model_flag(f)) out.push_back(f);
  return out;
}

// Order matters, as a later option overrides an earlier one. Compile flags "-std=c++20" and opt
// flags "-O3" give "-std=c++20 -O2 -pthread -std=c++20 -O3", which builds at -O3.
std::vector<std::string> pair_flags(const runtime::ProcessRunner& runner, const engine::VerifyCtx* ctx) {
  std::vector<std::string> flags{check_dialect(runner, ctx)};
  flags.insert(flags.end(), OPT.begin(), OPT.end());
  if (ctx) {
    flags.insert(flags.end(), ctx->extra_cflags.begin(), ctx->extra_cflags.end());
    flags.insert(flags.end(), ctx->opt_flags.begin(), ctx->opt_flags.end());
  }
  return flags;
}

std::pair<build::Artifact, build::Artifact> get_or_build_pair(
    const RunSetup& setup, engine::VerifyCtx* ctx, const std::string& wd, const std::string& prog_a,
    const std::string& name_a, const std::string& prog_b, const std::string& name_b) {
  // Worked out once for both requests, so the two builds differ in source text and output name
  // alone.
  const std::vector<std::string> flags = pair_flags(*setup.runner, ctx);
  const std::vector<std::string> links = ctx ? ctx->link_inputs : std::vector<std::string>{};
  const std::string cxx = check_cxx(ctx);
  auto request = [&](const std::string& prog, const std::string& name) {
    return build::BuildRequest{.source_code = prog,
                               .out_path = wd + "/" + name,
                               .flags = flags,
                               .workdir = wd,
                               .cxx = cxx,
                               .link_inputs = links,
                               .timeout_sec = setup.build_timeout_sec};
  };

  const build::Artifact* hit_a = cached(ctx, prog_a);
  const build::Artifact* hit_b = cached(ctx, prog_b);
  const detail::Builders b = detail::builders(setup.runner);
  build::Artifact a, bb;
  if (!hit_a && !hit_b) {
    std::tie(a, bb) = b.compile_pair(request(prog_a, name_a), request(prog_b, name_b));
  } else {
    // A hit is taken as it was built earlier; `wd` and the name asked for now play no part in it.
    a = hit_a ? *hit_a : b.compile(request(prog_a, name_a));
    bb = hit_b ? *hit_b : b.compile(request(prog_b, name_b));
  }
  // A time-out is no result of the program: the next caller builds it again instead of reading it as one.
  if (ctx) {
    // The key is the program text alone, so a context has to keep its compiler, flags and link
    // inputs for as long as its cache is in use.
    if (!a.timed_out) ctx->cache[prog_a] = a;
    if (!bb.timed_out) ctx->cache[prog_b] = bb;
  }
  return {a, bb};
}

// Puts `what` in place of the leading "the build": "the build used its 120 s of compiler CPU" with
// "build of the rewrite" becomes "the build of the rewrite used its 120 s of compiler CPU". An
// error text that starts otherwise gives "the build of the rewrite ran out of time".
std::string timed_out_words(const build::Artifact& a, std::string_view what) {
  constexpr std::string_view LEAD = "the build";
  const std::string_view met = a.stderr;
  std::string out = "the " + std::string(what);
  out += met.starts_with(LEAD) ? met.substr(LEAD.size()) : std::string_view(" ran out of time");
  return out;
}

}  // namespace quorvane::adapters::performance
