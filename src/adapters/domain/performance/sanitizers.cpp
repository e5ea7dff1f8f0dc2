#include "adapters/domain/performance/sanitizers.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance {

namespace build = cpp::build;

namespace {

constexpr std::size_t SUMMARY_MAX = 120;

const util::Regex& san_markers() {
  static const util::Regex re("runtime error:|AddressSanitizer|UndefinedBehaviorSanitizer|SUMMARY: ");
  return re;
}

const util::Regex& race_markers() {
  static const util::Regex re("ThreadSanitizer|data race");
  return re;
}

std::vector<std::string> without_std(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (f.rfind("-std=", 0) != 0) out.push_back(f);
  return out;
}

// The dialect of a sanitizer build: the check's own, named in `extra`, so that it reads the code as the plain
// build does; the toolchain's only where the check names none.
std::string san_dialect(const build::Toolchain& tc, const std::vector<std::string>& extra) {
  for (auto it = extra.rbegin(); it != extra.rend(); ++it)
    if (it->rfind("-std=", 0) == 0) return *it;
  return tc.std_flag;
}

// A header forced in from the command line, or a module, brings code from outside the unoptimised region.
bool forces_includes(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
    return f.starts_with("-include") || f.starts_with("--include") || f.starts_with("-imacros") ||
           f.starts_with("--imacros") || f.starts_with("-fmodule");
  });
}

// A failed run that printed no marker: it proves nothing clean.
std::optional<std::string> run_failure(const runtime::RunResult& r) {
  if (r.timed_out) return std::string(san_label::TIMEOUT);
  if (r.limit_reached) return "stopped at " + *r.limit_reached;
  if (!r.ok()) return std::string(san_label::EXIT_PREFIX) + std::to_string(r.returncode);
  return std::nullopt;
}

// How a race run is bounded: its CPU, within a wall ceiling a busy machine may stretch it to.
runtime::RunOptions race_options() {
  runtime::RunOptions opts = runtime::cpu_bounded(runtime::BENCH_TIMEOUT_SEC);
  opts.isolate = true;
  // The shadow memory needs a huge address range: the cap is held by the sanitizer's own RSS limit.
  opts.memory_bound = runtime::MemoryBound::sanitizer_options;
  return opts;
}

// The race run of a ThreadSanitizer build: many threads calling the function at once.
runtime::RunResult race_run(const runtime::ProcessRunner& runner, const build::Artifact& a,
                            std::stop_token stop = {}) {
  runtime::RunOptions opts = race_options();
  opts.stop = std::move(stop);
  return runner.run({a.binary_path, std::string(runtime::harness_protocol::MODE_RACE), "4096"}, opts);
}

}  // namespace

namespace detail {

bool san_tripped(std::string_view blob) { return san_markers().search(blob).has_value(); }

bool race_found(std::string_view blob) { return race_markers().search(blob).has_value(); }

std::string san_summary(std::string_view blob) {
  static const util::Regex runtime_error("runtime error: .*");
  static const util::Regex sanitizer_error("ERROR: \\w+Sanitizer.*");
  auto m = runtime_error.search(blob);
  if (!m) m = sanitizer_error.search(blob);
  if (!m) return std::string(san_label::TRIPPED);
  return util::utf8_prefix(m->str(), SUMMARY_MAX);
}

std::vector<std::string> san_flags(const build::Toolchain& tc, std::string_view program,
                                   const std::vector<std::string>& extra) {
  // The source is never optimised: that deletes a read or an overflow whose value is never used, and the
  // fault with it. Clang can hold the source and the harness's main unoptimised while the library code they
  // call is optimised, which runs the check many times faster; elsewhere nothing is optimised. Library
  // assertions catch a read past size() that stays inside the capacity, which ASan cannot see. A report ends
  // the run, so the input it came from is known.
  const bool as_written =
      tc.cxx == build::CXX && harness::keeps_source_as_written(program) && !forces_includes(extra);
  std::vector<std::string> f{san_dialect(tc, extra),         as_written ? "-O1" : "-O0",
                             "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                             "-fno-omit-frame-pointer",      "-pthread",
                             "-D_GLIBCXX_ASSERTIONS"};
  if (as_written) {
    f.emplace_back("-DQUORVANE_SOURCE_AS_WRITTEN");
    // Each forced-inline function of the headers the region includes would say its attribute gave way.
    f.emplace_back("-Wno-ignored-attributes");
  }
  for (const auto& x : without_std(extra)) f.push_back(x);
  return f;
}

std::vector<std::string> tsan_flags(const build::Toolchain& tc, std::string_view /*program*/,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> f{san_dialect(tc, extra),    "-O0",      "-fsanitize=thread",
                             "-fno-omit-frame-pointer", "-pthread", "-D_GLIBCXX_ASSERTIONS"};
  for (const auto& x : without_std(extra)) f.push_back(x);
  return f;
}

bool race_run_wanted(const std::string& var_src, const std::string& func,
                     const std::vector<std::string>& flags) {
  try {
    return cpp::analysis::facade()->shared_state_reason(var_src, func, flags).has_value();
  } catch (const std::exception&) {
    return true;  // what cannot be read cannot be shown free of shared state
  }
}

std::optional<int> source_line(std::string_view report) {
  // The source is compiled under its own file's name and lines; the harness's own code under a name with no
  // C++ source suffix, and library headers have none either: the first location in a C++ source file is the
  // source's.
  static const util::Regex at(R"(\.(?:cpp|cc|cxx|c\+\+|cp|CPP|C):(\d+):\d+)");
  auto m = at.search(report);
  if (!m) return std::nullopt;
  const std::string_view digits = m->str(1);
  long at_line = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), at_line);
  if (err != std::errc() || at_line < 1 || at_line > INT_MAX) return std::nullopt;
  return static_cast<int>(at_line);
}

std::string failure_kind(const std::string& failure, const std::string& report) {
  std::string kind;
  const std::string_view f = failure;
  if (f.rfind("runtime error: ", 0) == 0) {
    const std::string_view what = f.substr(15);
    kind = what.substr(0, what.find(':'));
  } else if (const auto p = f.find("Sanitizer: ");
             f.rfind("ERROR: ", 0) == 0 && p != std::string_view::npos) {
    const std::string_view rest = f.substr(p + 11);
    kind = rest.substr(0, rest.find(' '));
  } else if (f == san_label::TIMEOUT) {
    return "it ran out of time";
  } else if (f.rfind(san_label::EXIT_PREFIX, 0) == 0) {
    if (report.find("Assertion") != std::string::npos) return "a library assertion failed";
    return "it exited with " + std::string(f.substr(san_label::EXIT_PREFIX.size()));
  } else {
    kind = failure;
  }
  if (auto line = source_line(report)) kind += " at line " + std::to_string(*line);
  return kind;
}

std::string original_words(const CheckRun& original, int total) {
  const auto first = original.first_failure();
  if (!first) return {};
  const InputResult& r = original.inputs[*first];
  const bool undefined = san_tripped(r.failure) || r.failure == san_label::TRIPPED;
  std::string out =
      undefined ? "the original has undefined behaviour on " : "the original fails under the sanitizers on ";
  const int not_tried = original.not_tried();
  out += std::to_string(original.failures() - not_tried) + " of " + std::to_string(total) + " inputs";
  if (not_tried > 0) out += " (" + std::to_string(not_tried) + " more not tried after repeated failures)";
  return out + ": " + failure_kind(r.failure, r.report);
}

}  // namespace detail

class SanitizerBuilds::Start {
 public:
  using Built = std::optional<build::Artifact>;
  explicit Start(std::function<Built()> work) : work_(std::move(work)) {}
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() {
    if (worker_.joinable()) worker_.join();
  }
  std::shared_future<Built> result() const { return result_; }
  void now() {
    std::call_once(once_, [this] {
      worker_ = std::thread([this] {
        try {
          done_.set_value(work_());
        } catch (...) {
          done_.set_exception(std::current_exception());
        }
      });
    });
  }

 private:
  std::function<Built()> work_;
  std::promise<Built> done_;
  std::shared_future<Built> result_ = done_.get_future().share();
  std::once_flag once_;
  std::thread worker_;
};

namespace {

using Built = std::optional<build::Artifact>;
using Prober = std::function<std::optional<build::Toolchain>()>;
using FlagsOf = std::vector<std::string> (*)(const build::Toolchain&, std::string_view,
                                             const std::vector<std::string>&);

// What the builds of one sanitizer share.
struct Plan {
  std::shared_ptr<const detail::Builders> b;
  int timeout_sec;
  std::string wd;
  std::vector<std::string> extra;
  std::vector<std::string> links;
  FlagsOf flags;

  build::Artifact build(const build::Toolchain& tc, const std::string& program, const char* name) const {
    auto with = [&](std::vector<std::string> f) {
      return b->compile({.source_code = program,
                         .out_path = wd + name,
                         .flags = std::move(f),
                         .workdir = wd,
                         .cxx = tc.cxx,
                         .link_inputs = links,
                         .timeout_sec = timeout_sec});
    };
    const std::vector<std::string> f = flags(tc, program, extra);
    build::Artifact a = with(f);
    // A function that cannot be left unoptimised (one cloned per target) refuses the region's attribute:
    // such a source is built without optimisation throughout, as a text without the region would be.
    if (!a.build_ok && a.stderr.find("optnone") != std::string::npos) {
      const std::vector<std::string> plain = flags(tc, std::string_view{}, extra);
      if (plain != f) a = with(plain);
    }
    return a;
  }
};

// Probes with `probe` while the rewrite's build runs with what `predict` names, into `var`; a build with
// another toolchain than the answered one is made again, into the same path once it has ended. The
// original's build is readied into `orig`, with the answered toolchain. Both yield none when there is none.
// `needed`, when given, is asked first: false yields none, as no toolchain does, and nothing is probed.
void submit(const Plan& plan, Prober probe, const Prober& predict, const std::string& var_program,
            const char* var_name, const std::string& orig_program, const char* orig_name,
            std::shared_future<Built>& var, std::shared_future<Built>& orig,
            std::shared_ptr<SanitizerBuilds::Start>& orig_start, std::function<bool()> needed = {}) {
  std::shared_future<bool> wanted;
  if (needed) {
    wanted = std::async(std::launch::async, std::move(needed)).share();
  } else {
    std::promise<bool> always;
    always.set_value(true);
    wanted = always.get_future().share();
  }
  // A build the decision will not make needs no probe.
  const std::shared_future<std::optional<build::Toolchain>> answer =
      std::async(std::launch::async, [probe = std::move(probe), wanted]() -> std::optional<build::Toolchain> {
        if (!wanted.get()) return std::nullopt;
        return probe();
      }).share();
  var = std::async(std::launch::async, [plan, answer, predict, var_program, var_name, wanted]() -> Built {
    if (!wanted.get()) return std::nullopt;
    const std::optional<build::Toolchain> guess = predict();
    Built built;
    if (guess) built = plan.build(*guess, var_program, var_name);
    const std::optional<build::Toolchain> tc = answer.get();
    if (!tc) return std::nullopt;
    if (guess != tc) built = plan.build(*tc, var_program, var_name);
    return built;
  });
  // The original is built only when the rewrite fails (then from the executable cache, mostly).
  orig_start = std::make_shared<SanitizerBuilds::Start>([plan, answer, orig_program, orig_name]() -> Built {
    const std::optional<build::Toolchain> tc = answer.get();
    if (!tc) return std::nullopt;
    return plan.build(*tc, orig_program, orig_name);
  });
  orig = orig_start->result();
}

}  // namespace

namespace {

// The ASan/UBSan builds' plan for the check in `ctx`.
Plan san_plan(const RunSetup& setup, const std::string& wd, const engine::VerifyCtx* ctx) {
  // The plain builds' dialect and target: a target-specific intrinsic builds in both or in neither.
  std::vector<std::string> extra{check_dialect(*setup.runner, ctx)};
  if (ctx) extra.insert(extra.end(), ctx->extra_cflags.begin(), ctx->extra_cflags.end());
  const std::vector<std::string> target = target_flags(ctx);
  extra.insert(extra.end(), target.begin(), target.end());
  return Plan{.b = std::make_shared<const detail::Builders>(detail::builders(setup.runner)),
              .timeout_sec = setup.build_timeout_sec,
              .wd = wd,
              .extra = std::move(extra),
              .links = ctx ? ctx->link_inputs : std::vector<std::string>{},
              .flags = detail::san_flags};
}

}  // namespace

SanitizerBuilds original_builds(const RunSetup& setup, const std::string& wd, const std::string& orig_program,
                                const engine::VerifyCtx* ctx) {
  SanitizerBuilds out;
  out.runner = setup.runner;
  // Probed and built only when asked, on the asking thread.
  out.orig_san =
      std::async(std::launch::deferred, [plan = san_plan(setup, wd, ctx), orig_program]() -> Built {
        const std::optional<build::Toolchain> tc = plan.b->sanitizer_toolchain();
        if (!tc) return std::nullopt;
        return plan.build(*tc, orig_program, "/orig_san");
      }).share();
  return out;
}

SanitizerBuilds submit_builds(const RunSetup& setup, const std::string& wd, const std::string& var_src,
                              const std::string& func, const std::vector<std::string>& flags,
                              const std::string& var_program, const std::string& orig_program,
                              const engine::VerifyCtx* ctx, SanitizersWanted want) {
  SanitizerBuilds out;
  out.runner = setup.runner;
  if (want == SanitizersWanted::no) return out;
  Plan plan = san_plan(setup, wd, ctx);
  const auto b = plan.b;
  submit(plan, b->sanitizer_toolchain, b->sanitizer_prediction, var_program, "/var_san", orig_program,
         "/orig_san", out.san, out.orig_san, out.orig_san_start);
  // The race run's threads share one set of arguments: calls race only on memory beyond their own locals.
  // Asked on the build's worker, where the parse of the rewrite that the harness made is mostly waiting.
  plan.flags = detail::tsan_flags;
  submit(plan, b->tsan_toolchain, b->tsan_prediction, var_program, "/var_tsan", orig_program, "/orig_tsan",
         out.tsan, out.orig_tsan, out.orig_tsan_start,
         [var_src, func, flags] { return detail::race_run_wanted(var_src, func, flags); });
  return out;
}

namespace {

CheckRun sanitized_check(const runtime::ProcessRunner& runner, const build::Artifact& a,
                         const std::vector<std::string>& lines, OnFailure on_failure,
                         std::stop_token stop = {}) {
  return run_check(runner, a.binary_path, lines, Sanitized::yes, on_failure, runtime::BENCH_TIMEOUT_SEC,
                   std::move(stop));
}

// The rewrite's label for its first failure in `run`: what the sanitizer or the run said.
std::string failure_label(const CheckRun& run) {
  if (auto i = run.first_failure()) return run.inputs[*i].failure;
  return run.at_exit.value_or(std::string(san_label::TRIPPED));
}

bool failed(const CheckRun& run) { return run.first_failure() || run.at_exit; }

// The grade of a build that ran out of time: it says nothing of the code, so nothing is proven either way.
SanitizerGrade timed_out(SanitizerGrade g, const build::Artifact& a, std::string_view what) {
  g.rung = 1;
  g.label = engine::words::sanitizer::BUILD_TIMED_OUT;
  g.timed_out = timed_out_words(a, what);
  return g;
}

// The grade of a run that met its wall ceiling (`met`, "its 900 s of wall time"): like a build's time-out, it
// proves nothing either way.
SanitizerGrade out_of_time(SanitizerGrade g, std::string_view what, const std::string& met) {
  g.rung = 1;
  g.label = engine::words::sanitizer::RUN_TIMED_OUT;
  g.timed_out = "the " + std::string(what) + " used " + met;
  return g;
}

// The build `f` yields; a failed one when it was not submitted or found no toolchain.
template <class Future>
build::Artifact take(Future& f) {
  if (!f.valid()) return {};
  return f.get().value_or(build::Artifact{});
}

// The original's build `f`, started by `start` now unless it has been already.
build::Artifact take(std::shared_future<Built>& f, const std::shared_ptr<SanitizerBuilds::Start>& start) {
  if (start) start->now();
  return take(f);
}

// A run of the rewrite's has failed: the original's build that tells whose failure it is starts now.
void start_now(const std::weak_ptr<SanitizerBuilds::Start>& start) {
  if (const auto s = start.lock()) s->now();
}

}  // namespace

EarlyRuns::EarlyRuns(const SanitizerBuilds& builds, std::vector<std::string> inputs)
    : inputs_(std::move(inputs)), orig_san_(builds.orig_san_start), orig_tsan_(builds.orig_tsan_start) {
  if (builds.san.valid())
    check_.start(
        [this, runner = builds.runner, san = builds.san](std::stop_token stop) -> std::optional<CheckRun> {
          const Built& built = san.get();
          if (!built || !built->build_ok) return std::nullopt;
          CheckRun run = sanitized_check(*runner, *built, inputs_, OnFailure::stop, std::move(stop));
          if (!run.stopped && !run.ceiling && failed(run)) start_now(orig_san_);
          return run;
        });
  if (builds.tsan.valid())
    race_.start([this, runner = builds.runner,
                 tsan = builds.tsan](std::stop_token stop) -> std::optional<runtime::RunResult> {
      const Built& built = tsan.get();
      if (!built || !built->build_ok) return std::nullopt;
      runtime::RunResult r = race_run(*runner, *built, std::move(stop));
      if (!r.stopped && detail::race_found(r.stdout + r.stderr)) start_now(orig_tsan_);
      return r;
    });
}

namespace {

// What an early run gave when it ran to its end; none when it did not start, found no build or was stopped.
template <class T>
std::optional<T> finished(util::Ahead<std::optional<T>>& run) {
  if (!run.started()) return std::nullopt;
  std::optional<T> got = run.get();
  if (got && got->stopped) return std::nullopt;
  return got;
}

}  // namespace

std::optional<CheckRun> EarlyRuns::check(const std::vector<std::string>& inputs) {
  // The original mostly drops only its last inputs (the extreme ones it cannot finish in time): a run on the
  // whole list stands for one on its first inputs up to where it stopped, unless it failed only at its exit,
  // which may be the doing of an input left out.
  std::optional<CheckRun> run = finished(check_);
  if (!run) return std::nullopt;
  const auto [kept_end, early_end] =
      std::mismatch(inputs.begin(), inputs.end(), inputs_.begin(), inputs_.end());
  const auto same = static_cast<std::size_t>(kept_end - inputs.begin());
  if (same == inputs.size() && same == inputs_.size()) return run;
  if (run->at_exit || run->inputs.size() != inputs_.size() || same == 0) return std::nullopt;
  const std::size_t failed_at = run->first_failure().value_or(inputs_.size());
  // It failed on an input both lists hold: that failure is the rewrite's, whatever follows it.
  if (failed_at < same) {
    run->inputs.resize(inputs.size());
    return run;
  }
  // Clean up to where the lists part: the rest is the caller's to run, as a run restarted there would.
  run->inputs.resize(same);
  return run;
}

std::optional<runtime::RunResult> EarlyRuns::race() { return finished(race_); }

void EarlyRuns::stop() noexcept {
  check_.stop();
  race_.stop();
}

std::optional<CheckRun> original_sanitized_check(SanitizerBuilds& builds,
                                                 const std::vector<std::string>& inputs) {
  const build::Artifact orig = take(builds.orig_san, builds.orig_san_start);
  if (!orig.build_ok) return std::nullopt;
  CheckRun o = sanitized_check(*builds.runner, orig, inputs, OnFailure::go_on);
  if (o.ceiling) return std::nullopt;
  return o;
}

SanitizerGrade evaluate(SanitizerBuilds& builds, const std::vector<std::string>& inputs,
                        SanitizersWanted want, EarlyRuns* early) {
  SanitizerGrade g{1,
                   std::string(want == SanitizersWanted::yes ? san_label::UNAVAILABLE : san_label::SKIPPED)};
  if (!builds.san.valid()) return g;
  const Built built = builds.san.get();
  if (!built) return g;
  const build::Artifact& san = *built;
  if (san.timed_out) return timed_out(g, san, "ASan/UBSan build of the rewrite");
  if (!san.build_ok) {
    g.label = san_label::BUILD_FAILED;
    return g;
  }
  std::optional<CheckRun> ahead = early ? early->check(inputs) : std::nullopt;
  const runtime::ProcessRunner& runner = *builds.runner;
  CheckRun var = ahead ? std::move(*ahead) : sanitized_check(runner, san, inputs, OnFailure::stop);
  if (const std::size_t done = var.inputs.size(); done < inputs.size()) {
    // The early run stood in for the first inputs only: the rest run on their own.
    CheckRun rest = sanitized_check(
        runner, san, {inputs.begin() + static_cast<std::ptrdiff_t>(done), inputs.end()}, OnFailure::stop);
    var.inputs.insert(var.inputs.end(), std::make_move_iterator(rest.inputs.begin()),
                      std::make_move_iterator(rest.inputs.end()));
    var.at_exit = std::move(rest.at_exit);
    var.ceiling = std::move(rest.ceiling);
  }
  constexpr std::string_view VAR_CHECK = "ASan/UBSan check run of the rewrite";
  if (var.ceiling) return out_of_time(g, VAR_CHECK, *var.ceiling);
  if (failed(var)) {
    // Blame the rewrite only where the original is clean: run the original on every input, then the rewrite
    // again on the inputs it passes.
    const build::Artifact orig = take(builds.orig_san, builds.orig_san_start);
    if (orig.timed_out) return timed_out(g, orig, "ASan/UBSan build of the original");
    if (!orig.build_ok) {
      g.label = failure_label(var);
      return g;
    }
    const CheckRun o = sanitized_check(runner, orig, inputs, OnFailure::go_on);
    if (o.ceiling) return out_of_time(g, "ASan/UBSan check run of the original", *o.ceiling);
    const std::vector<std::size_t> kept = o.passed();
    g.dropped = static_cast<int>(inputs.size() - kept.size());
    if (g.dropped > 0) g.original = detail::original_words(o, static_cast<int>(inputs.size()));
    if (kept.empty()) {
      g.unverifiable = true;
      g.label = failure_label(var);
      return g;
    }
    if (g.dropped > 0) var = sanitized_check(runner, san, pick(inputs, kept), OnFailure::stop);
    if (var.ceiling) return out_of_time(g, VAR_CHECK, *var.ceiling);
    // A failure at exit is the rewrite's unless the original fails there too.
    if (var.at_exit && o.at_exit && !var.first_failure()) var.at_exit.reset();
    if (failed(var)) {
      g.label = failure_label(var);
      return g;
    }
  }
  g.rung = 3;
  g.label = engine::words::sanitizer::CLEAN;
  const build::Artifact tsan = take(builds.tsan);
  // A failed race build costs no rung; one that ran out of time might have shown a race.
  if (tsan.timed_out) return timed_out(g, tsan, "ThreadSanitizer build of the rewrite");
  if (!tsan.build_ok) return g;
  std::optional<runtime::RunResult> raced = early ? early->race() : std::nullopt;
  const runtime::RunResult t = raced ? std::move(*raced) : race_run(runner, tsan);
  if (auto ceiling = runtime::wall_ceiling_words(t, race_options()))
    return out_of_time(g, "ThreadSanitizer race run of the rewrite", *ceiling);
  std::optional<std::string> bad;
  // The runtime's own report of the cap would read as a race.
  if (t.limit_reached)
    bad = *run_failure(t);
  else if (detail::race_found(t.stdout + t.stderr))
    bad = std::string(san_label::RACE);
  else if (auto failure = run_failure(t))
    bad = *failure;
  if (!bad) return g;
  // The original racing the same way is not the rewrite's doing.
  const build::Artifact orig_tsan = take(builds.orig_tsan, builds.orig_tsan_start);
  if (orig_tsan.timed_out && *bad == san_label::RACE)
    return timed_out(g, orig_tsan, "ThreadSanitizer build of the original");
  if (orig_tsan.build_ok && *bad == san_label::RACE) {
    const runtime::RunResult ot = race_run(runner, orig_tsan);
    if (auto ceiling = runtime::wall_ceiling_words(ot, race_options()))
      return out_of_time(g, "ThreadSanitizer race run of the original", *ceiling);
    if (detail::race_found(ot.stdout + ot.stderr)) {
      g.original += std::string(g.original.empty() ? "" : "; ") + "the original races under concurrent calls";
      return g;
    }
  }
  return {1, *bad, g.dropped, g.original, false, {}};
}

}  // namespace quorvane::adapters::performance
