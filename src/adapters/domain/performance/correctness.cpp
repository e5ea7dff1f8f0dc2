#include "adapters/domain/performance/correctness.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/compare.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/coverage.hpp"
#include "adapters/domain/performance/decisions.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"
#include "util/ahead.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::performance {

namespace sanitizer = engine::words::sanitizer;

namespace {

constexpr std::string_view ERR_HIT[] = {"error:", "undefined reference", "undefined symbol"};

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

engine::CorrectnessVerdict failed(bool build_ok, std::string_view marker, std::string error) {
  engine::CorrectnessVerdict v;
  v.witness.build_ok = build_ok;
  v.witness.sanitizer = std::string(marker);
  v.witness.build_error = error.empty() ? std::string(marker) : std::move(error);
  return v;
}

engine::CorrectnessVerdict diverged(std::string what) {
  engine::CorrectnessVerdict v;
  v.witness.first_divergence = std::move(what);
  return v;
}

// `v`'s note with `text` after what it says already.
void add_note(engine::CorrectnessVerdict& v, const std::string& text) {
  v.witness.note += (v.witness.note.empty() ? "" : "; ") + text;
}

// The lines a sanitizer run takes: all but the limit lines, whose size the plain build's first call was
// probed at; a sanitizer build, several times slower, would meet their bound where the plain one does not.
std::vector<std::string> sanitized_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    std::uint64_t n = 0;
    std::from_chars(line.data(), line.data() + line.size(), n);
    if (((n >> runtime::harness_protocol::HELD_LIMIT_BIT) & 1) == 0) out.push_back(line);
  }
  return out;
}

// The lines the rewrite's early sanitizer run takes: those before the first that may meet the bound. The
// original mostly drops the inputs it runs to the bound, and the sanitizer run, one process, would pay the
// bound on the first of them and end there; what follows runs once the kept inputs are known.
std::vector<std::string> ahead_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out = sanitized_lines(lines);
  out.erase(std::find_if(out.begin(), out.end(), [](const std::string& l) { return may_meet_bound(l); }),
            out.end());
  return out;
}

// The sandbox's default time-out for a plain check run.
constexpr int CHECK_TIMEOUT_SEC = runtime::DEFAULT_TIMEOUT_SEC;

// A check that met its wall ceiling says nothing of the code: it is named with the limit it met.
engine::CorrectnessVerdict out_of_time(const CheckRun& run, std::string_view what) {
  return failed(true, sanitizer::RUN_TIMED_OUT, "the " + std::string(what) + " used " + *run.ceiling);
}

}  // namespace

namespace detail {

std::string build_error(const std::vector<std::string>& stderrs) {
  // The builds write into TMPDIR: a full one fails them whatever the code, and the compiler's first error
  // line ("linker command failed") would blame the code.
  for (const auto& text : stderrs)
    if (auto full = util::no_space_in_temp(text)) return *full;
  static const util::Regex err_loc("^\\S+?:\\d+(:\\d+)?:\\s*");
  std::vector<std::string> lines;
  for (const auto& text : stderrs) {
    for (const auto& line : util::split_lines(util::universal_newlines(text))) {
      const auto t = trim(line);
      if (!t.empty()) lines.emplace_back(t);
    }
  }
  for (const auto& line : lines) {
    bool hit = false;
    for (auto h : ERR_HIT) hit = hit || line.find(h) != std::string::npos;
    if (!hit) continue;
    if (auto m = err_loc.search(line); m && m->start() == 0) return line.substr(m->end());
    return line;
  }
  return lines.empty() ? std::string() : lines.back();
}

std::optional<std::string> unfit_original(const CheckRun& run) {
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    const InputResult& r = run.inputs[i];
    if (r.ran && !r.ok && r.failure == "printed nothing")
      return "original " + r.failure + " (input " + std::to_string(i + 1) + " of " +
             std::to_string(run.inputs.size()) + ")";
  }
  return std::nullopt;
}

CheckInput check_input(const engine::HeldOutInputs* inputs, std::string_view original,
                       std::string_view rewrite, long long bench_n, long long limit_n) {
  CheckInput out;
  const auto* held = dynamic_cast<const HeldOutInputs*>(inputs);
  if (!held) return out;
  // A size past the one the original's first call fits only costs time: the benchmark never goes there.
  std::vector<long long> sizes = held->values();
  std::erase_if(sizes, [&](long long n) { return n > bench_n; });
  const std::vector<long long> large = held->large_values(bench_n);
  sizes.insert(sizes.end(), large.begin(), large.end());
  constexpr long long size_mask = (1LL << runtime::harness_protocol::HELD_SIZE_BITS) - 1;
  for (long long line : held->wide_family_values())
    if ((line & size_mask) <= bench_n) sizes.push_back(line);
  const std::vector<long long> family = held->family_values();
  sizes.insert(sizes.end(), family.begin(), family.end());
  for (long long n : sizes) out.text += std::to_string(n) + "\n";
  // The bounded lines last: an original drops those it cannot finish, and the lines before stay served.
  std::vector<std::string> bounded = held->literal_lines(original, rewrite);
  const std::vector<std::string> limits = held->limit_lines(std::max(bench_n, limit_n), original, rewrite);
  bounded.insert(bounded.end(), limits.begin(), limits.end());
  for (const auto& line : bounded) out.text += line + "\n";
  out.count = static_cast<int>(sizes.size() + bounded.size());
  return out;
}

bool names_dialect(const engine::VerifyCtx* ctx) {
  return ctx && std::any_of(ctx->extra_cflags.begin(), ctx->extra_cflags.end(),
                            [](const std::string& f) { return f.rfind("-std=", 0) == 0; });
}

std::optional<std::string> unbuildable_dialect(const std::string& dialect) {
  const auto year = cpp::build::dialect_year(dialect);
  if (!year || (*year != 98 && *year >= HARNESS_OLDEST_YEAR)) return std::nullopt;
  return "the check harness cannot be built in the unit's dialect " + dialect + ": it needs C++" +
         std::to_string(HARNESS_OLDEST_YEAR) + " or later";
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

engine::CorrectnessVerdict in_all(std::vector<Checked> checks, std::string_view only_compiler) {
  auto names = [](const std::vector<Checked*>& of) {
    std::vector<std::string> out;
    for (const Checked* c : of) out.push_back(c->build);
    return listed(out);
  };
  // The user's build compiles the original: a build it does not build in is not theirs, and the others are
  // the ones left to check with.
  std::vector<Checked*> left, unbuilt;
  for (auto& c : checks)
    (c.verdict.witness.sanitizer == sanitizer::ORIG_BUILD_FAILED ? unbuilt : left).push_back(&c);
  std::string note;
  if (!left.empty() && !unbuilt.empty()) {
    note = "checked with " + names(left) + " only: the original does not build with " + names(unbuilt);
  } else {
    left.clear();
    for (auto& c : checks) left.push_back(&c);
    note = "checked with " + names(left);
  }
  if (!only_compiler.empty()) note += " (" + std::string(only_compiler) + " is the only C++ compiler found)";
  auto noted = [&](engine::CorrectnessVerdict& v) {
    add_note(v, note);
    return std::move(v);
  };
  const auto failing =
      std::find_if(left.begin(), left.end(), [](const Checked* c) { return !c->verdict.passed; });
  // Every build passed: the first's verdict, whose check alone had the sanitizer rung. What another left out,
  // the first may have kept: its note says so.
  if (failing == left.end()) {
    engine::CorrectnessVerdict& first = left.front()->verdict;
    const std::string first_note = first.witness.note;
    for (std::size_t i = 1; i < left.size(); ++i) {
      const std::string& other = left[i]->verdict.witness.note;
      if (!other.empty() && other != first_note) add_note(first, "with " + left[i]->build + ": " + other);
    }
    return noted(first);
  }
  // A failure in one build is the verdict. A divergence or a failed build of the rewrite, which every check
  // looks for, is named with the builds that failed alike unless all did; the first check's sanitizer rung
  // and its time-outs have nothing in the others to differ from.
  engine::CorrectnessVerdict& v = (*failing)->verdict;
  const bool every_check_looks =
      v.witness.first_divergence.has_value() || v.witness.sanitizer == sanitizer::VAR_BUILD_FAILED;
  // Two compilers word the same error otherwise: a failed build of the rewrite is one failure in every build.
  auto same = [&](const engine::CorrectnessVerdict& o) {
    return !o.passed && o.witness.sanitizer == v.witness.sanitizer &&
           o.witness.first_divergence == v.witness.first_divergence &&
           (o.witness.build_error == v.witness.build_error ||
            v.witness.sanitizer == sanitizer::VAR_BUILD_FAILED);
  };
  std::vector<Checked*> alike;
  bool others_passed = true;
  for (Checked* c : left) {
    const engine::CorrectnessVerdict& o = c->verdict;
    if (c == *failing || same(o))
      alike.push_back(c);
    else
      others_passed = others_passed && o.passed;
  }
  if (every_check_looks && alike.size() < left.size()) {
    const std::string where = " (" + std::string(others_passed ? "only " : "") + "with " + names(alike) + ")";
    if (v.witness.first_divergence)
      *v.witness.first_divergence += where;
    else
      v.witness.build_error += where;
  }
  return noted(v);
}

}  // namespace detail

PerfCorrectnessOracle::PerfCorrectnessOracle(engine::Config config,
                                             std::shared_ptr<const runtime::ProcessRunner> runner)
    : config_(std::move(config)),
      setup_{std::move(runner), cpp::build::build_timeout_of(config_.build_timeout_sec)} {}

engine::CorrectnessVerdict PerfCorrectnessOracle::equivalent(const engine::Target& orig,
                                                             const engine::Variant& var,
                                                             const engine::HeldOutInputs* inputs,
                                                             engine::VerifyCtx* ctx) {
  const std::string orig_src = util::read_text(orig.file);
  if (detail::names_dialect(ctx)) {
    const std::string dialect = check_dialect(*setup_.runner, ctx);
    if (auto why = detail::unbuildable_dialect(dialect))
      return failed(false, sanitizer::ORIG_BUILD_FAILED, *why);
    engine::CorrectnessVerdict v = equivalent_in(orig, orig_src, var, inputs, ctx, sanitizers_wanted());
    add_note(v, "checked with " + check_cxx(ctx) + " " + dialect);
    return with_sanitizer_builds(std::move(v));
  }
  // Nothing names the file's dialect, nor, for a single file, its compiler: what the rewrite means must
  // depend on neither. The first build is the one the context's other builds (the measurement) use, and the
  // sanitizer rung's; the others check the builds and the outputs beside it, each in a context and a folder
  // of its own, started at once. Sanitizer builds and runs in every one would take a cold decision past two
  // and a half times its floor.
  const bool named_cxx = ctx && !ctx->cxx.empty();
  const std::vector<cpp::build::CheckBuild> builds =
      named_cxx ? std::vector<cpp::build::CheckBuild>{{ctx->cxx, check_dialect(*setup_.runner, ctx)},
                                                      {ctx->cxx, "-std=c++20"}}
                : cpp::build::single_file_builds(*setup_.runner);
  const std::size_t n = builds.size() - 1;
  std::vector<engine::VerifyCtx> others(n);
  std::vector<std::optional<util::ScopedTempDir>> own(n);
  for (std::size_t i = 0; i < n; ++i) {
    engine::VerifyCtx& other = others[i];
    if (ctx) {
      other.extra_cflags = ctx->extra_cflags;
      other.link_inputs = ctx->link_inputs;
      other.opt_flags = ctx->opt_flags;
      other.workdir = ctx->workdir + "/check-" + std::to_string(i + 1);
      std::filesystem::create_directories(other.workdir);
    } else {
      own[i].emplace("quorvane-corr-");
      other.workdir = own[i]->path();
    }
    other.cxx = builds[i + 1].cxx;
    other.extra_cflags.push_back(builds[i + 1].std_flag);
  }
  DialectLink link;
  std::vector<std::future<engine::CorrectnessVerdict>> in_others;
  auto wait_others = [&] {
    for (auto& f : in_others) f.wait();
  };
  engine::CorrectnessVerdict first;
  try {
    for (std::size_t i = 0; i < n; ++i)
      in_others.push_back(std::async(std::launch::async, [&, i] {
        return equivalent_in(orig, orig_src, var, inputs, &others[i], SanitizersWanted::no, Check::second,
                             &link);
      }));
    first = equivalent_in(orig, orig_src, var, inputs, ctx, sanitizers_wanted(), Check::primary, &link);
  } catch (...) {
    link.give(std::nullopt);
    wait_others();
    throw;
  }
  link.give(std::nullopt);
  std::vector<detail::Checked> checked{{std::move(first), builds[0].name()}};
  for (std::size_t i = 0; i < n; ++i) checked.push_back({in_others[i].get(), builds[i + 1].name()});
  const std::vector<std::string> compilers = cpp::build::single_file_compilers();
  const bool one = !named_cxx && compilers.size() == 1;
  return with_sanitizer_builds(detail::in_all(std::move(checked), one ? compilers.front() : std::string()));
}

engine::CorrectnessVerdict PerfCorrectnessOracle::with_sanitizer_builds(engine::CorrectnessVerdict v) const {
  // The sanitizer builds are the toolchain's that has the runtimes, whichever compiler the check used.
  const std::string_view label = v.witness.sanitizer;
  if (!v.passed || label == san_label::SKIPPED || label == san_label::UNAVAILABLE) return v;
  if (const auto tc = detail::builders(setup_.runner).sanitizer_toolchain())
    add_note(v, "sanitizer builds with " + tc->cxx);
  return v;
}

void PerfCorrectnessOracle::DialectLink::give_size(std::optional<Sizes> sizes) {
  std::call_once(size_once_, [&] { size_given_.set_value(sizes); });
}

void PerfCorrectnessOracle::DialectLink::give(std::optional<std::vector<std::string>> dropped) {
  give_size(std::nullopt);
  std::call_once(once_, [&] { given_.set_value(std::move(dropped)); });
}

// One call of equivalent_in, phase by phase. The members are declared in the order the phases make them, so
// the reverse order of their destruction holds on every way out: the early sanitizer runs stop before the
// builds they use go, the builds are waited for before the programs they read, the own directory goes last.
struct PerfCorrectnessOracle::DialectCheck {
  // The pair builds while the sanitizer toolchains are probed and their builds submitted; destroying either
  // waits for it, on every way out.
  struct Builds {
    std::future<std::pair<cpp::build::Artifact, cpp::build::Artifact>> plain;
    SanitizerBuilds san;
  };

  DialectCheck(const RunSetup& setup, const engine::Target& orig, const std::string& orig_src,
               const engine::Variant& var, const engine::HeldOutInputs* inputs, engine::VerifyCtx* ctx,
               SanitizersWanted want, Check which, DialectLink* link)
      : setup(setup),
        orig(orig),
        orig_src(orig_src),
        inputs(inputs),
        ctx(ctx),
        want(want),
        which(which),
        link(link),
        func(orig.symbol),
        // The target's own parse flags: the harness must read the source as the sensor did.
        flags(engine::build_list(orig, "parse_flags")),
        var_src(var.source_after) {}
  DialectCheck(const DialectCheck&) = delete;
  DialectCheck& operator=(const DialectCheck&) = delete;

  // Makes both harness programs and starts their builds, with what the rewrite reaches outside the file read
  // beside them; a verdict when a program cannot be made or the rewrite does not compile alone.
  std::optional<engine::CorrectnessVerdict> make_programs() {
    // The own directory outlives the sanitizer builds below, which write into it.
    if (!ctx) own.emplace("quorvane-corr-");
    wd = ctx ? ctx->workdir : own->path();

    // What the user's file reaches outside itself, each text compiled alone with the unit's flags: read
    // beside the harness builds, judged once both are built and before either runs, in each dialect's check.
    symbols = std::async(std::launch::async, [this] {
      return detail::builders(setup.runner)
          .new_symbols(cpp::build::UnitObjects{.original = orig_src,
                                               .rewritten = var_src,
                                               .file = orig.file,
                                               .flags = pair_flags(*setup.runner, ctx),
                                               .workdir = wd,
                                               .cxx = check_cxx(ctx),
                                               .timeout_sec = setup.build_timeout_sec,
                                               .func = func,
                                               .parse_flags = flags});
    });

    // Both sides are compiled under the file's own name, as the user's build compiles it.
    // Both programs make the same calls: the rounding passes run where either side computes with floating
    // values.
    orig_prog = harness::make_program(orig_src, func, flags, orig.file, var_src);
    if (!orig_prog) {
      const auto why = harness::unsupported_reason(orig_src, func, flags);
      return failed(false, sanitizer::ORIG_BUILD_FAILED, why.value_or(""));
    }
    // Reading the rewrite takes a parse of its own, so it runs beside the builds, which start on the
    // original's reading: a rewrite mostly keeps the function's signature and inputs. When it reads
    // otherwise, the builds are waited for, dropped and started again on its own program.
    var_read = std::async(std::launch::async, [this] {
      return harness::make_program(var_src, func, flags, orig.file, orig_src);
    });
    guess = harness::make_program_as(orig_src, var_src, func, flags, orig.file, orig_src).value_or("");
    builds = start(guess);
    var_prog = var_read.get();
    if (!var_prog) {
      const auto why = harness::unsupported_reason(var_src, func, flags);
      return failed(false, sanitizer::VAR_BUILD_FAILED, why.value_or(""));
    }
    // The prelude's headers hide a missing include: the applied file must compile alone, as the harness's
    // parse of it (kept) read it. Only errors the original does not have count: a unit whose headers the
    // parse cannot reach fails the same way before and after.
    if (auto error = cpp::analysis::facade()->added_parse_error(orig_src, var_src, flags))
      return failed(false, sanitizer::VAR_BUILD_FAILED, *error);
    if (*var_prog != guess) {
      builds = Builds{};
      if (ctx) ctx->cache.erase(guess);
      builds = start(*var_prog);
    }
    return std::nullopt;
  }

  Builds start(const std::string& prog) {
    return Builds{
        .plain = std::async(
            std::launch::async,
            [this, p = &prog] { return get_or_build_pair(setup, ctx, wd, *orig_prog, "orig", *p, "var"); }),
        .san = submit_builds(setup, wd, var_src, func, flags, prog, *orig_prog, ctx, want)};
  }

  // Starts the coverage build beside the plain pair and waits for the pair; a verdict when either side failed
  // to build or the rewrite reaches something beyond the original that is not pure library code.
  std::optional<engine::CorrectnessVerdict> check_builds() {
    // The coverage build overlaps the plain pair; only lines the rewrite adds or changes need it.
    judge = which == Check::primary ? detail::builders(setup.runner).coverage : nullptr;
    changed = judge ? changed_lines(orig_src, var_src) : std::vector<int>{};
    if (!changed.empty()) {
      cov_prog = with_decision_runtime(*var_prog);
      cov_build = std::async(std::launch::async, [this] {
                    return build_for_coverage(setup, ctx, wd, cov_prog);
                  }).share();
    }

    std::tie(a, b) = builds.plain.get();
    if (!a.build_ok || !b.build_ok) {
      // A build that ran out of time says nothing of the code: it is named with the limit it met.
      const auto& first = !a.build_ok ? a : b;
      if (first.timed_out)
        return failed(false, sanitizer::BUILD_TIMED_OUT,
                      timed_out_words(first, !a.build_ok ? "build of the original" : "build of the rewrite"));
      const std::string_view marker =
          !a.build_ok ? sanitizer::ORIG_BUILD_FAILED : sanitizer::VAR_BUILD_FAILED;
      return failed(false, marker, detail::build_error({a.stderr, b.stderr}));
    }

    // Before anything of the rewrite runs: what it reaches beyond the original must be pure library code.
    if (auto why = symbols.get()) return failed(true, sanitizer::NEW_SYMBOL, *why);
    return std::nullopt;
  }

  // The check inputs, at the decision's one size; lets the measurement start.
  void choose_inputs() {
    // One size for the whole decision, the largest the original's first call fits, before anything is timed:
    // the other checks take the primary's, which waits for nobody.
    const bool kept = ctx && ctx->bench_n;
    const std::optional<DialectLink::Sizes> given =
        !kept && which == Check::second && link ? link->size() : std::nullopt;
    const int bench_n = kept    ? *ctx->bench_n
                        : given ? given->bench_n
                                : detail::builders(setup.runner).bench_size(a.binary_path);
    if (ctx) ctx->bench_n = bench_n;
    // Past the benchmark's size only when the original reaches it: the limit lines go as far as the same
    // bound lets its first call go, within the memory cap. Probed once per decision, like the benchmark's
    // size: every build then checks the same lines, and leaves out those the primary's original met the
    // bound on.
    const int limit_n = given ? given->limit_n
                        : bench_n >= runtime::DEFAULT_BENCH_N
                            ? detail::builders(setup.runner).limit_size(a.binary_path)
                            : bench_n;
    if (which == Check::primary && link) link->give_size(DialectLink::Sizes{bench_n, limit_n});
    const detail::CheckInput input = detail::check_input(inputs, orig_src, var_src, bench_n, limit_n);
    // Both sides are built and the rewrite may run: the measurement may overlap the checks.
    if (ctx && ctx->ready_to_measure) ctx->ready_to_measure();

    // An input the original fails on says nothing of the rewrite: it leaves the comparison for both sides. A
    // rewrite that fails on an input the original passes diverges, whatever it printed.
    lines = input_lines(input.text);
  }

  // Runs the original's check, the rewrite's sanitizer runs started beside it, and keeps the inputs it
  // passes; a verdict when it met its ceiling, is unfit for comparison or passes none.
  std::optional<engine::CorrectnessVerdict> run_original() {
    // The original mostly passes every input that cannot meet the bound: the rewrite's sanitizer runs start
    // now, on those, beside the plain checks, and are stopped when the plain checks refuse it or keep fewer
    // inputs.
    if (want == SanitizersWanted::yes) early.emplace(san, ahead_lines(lines));
    // Another build's original starts at once on what cannot meet the bound, and leaves out what the
    // primary's failed on (mostly the extreme inputs it ran to the bound): they leave the comparison in
    // both, and each would cost the bound again.
    if (which == Check::second && link)
      ra = run_check_beside(
          *setup.runner, a.binary_path, lines, [this] { return link->take(); }, CHECK_TIMEOUT_SEC);
    else
      ra = run_check(*setup.runner, a.binary_path, lines, Sanitized::no, OnFailure::go_on, CHECK_TIMEOUT_SEC);
    if (ra.ceiling) {
      if (early) early->stop();
      return out_of_time(ra, "check run of the original");
    }
    // A crash, a time-out, a cap or a result the original does not repeat (mostly a read past what it was
    // given) leaves an input out. An original that ends the process cleanly inside the call does something a
    // caller sees that the comparison cannot hold against the rewrite: nothing is proven.
    if (auto why = detail::unfit_original(ra); why && !ra.passed().empty()) {
      if (early) early->stop();
      return failed(true, sanitizer::ORIG_RUN_FAILED, *why);
    }
    kept = ra.passed();
    if (which == Check::primary && link) {
      std::vector<std::string> failed;
      for (std::size_t i = 0, k = 0; i < lines.size(); ++i) {
        if (k < kept.size() && kept[k] == i) {
          ++k;
        } else {
          failed.push_back(lines[i]);
        }
      }
      link->give(std::move(failed));
    }
    // Runs started on every input still serve for the inputs before the first the original dropped (mostly
    // the extreme ones near the end, that it cannot finish); when it dropped the first, they serve nothing.
    if (early && (kept.empty() || kept.front() != 0)) early->stop();
    dropped = static_cast<int>(lines.size() - kept.size());
    if (dropped > 0) {
      // Extreme inputs the original cannot finish in time are the usual case, and no failure: said calmly.
      const auto slow = std::count_if(ra.inputs.begin(), ra.inputs.end(),
                                      [](const InputResult& in) { return in.failure == OVER_BOUND; });
      if (slow == dropped) {
        dropped_words = util::grouped_number(dropped) + " of " +
                        util::grouped_number(static_cast<long long>(lines.size())) +
                        " generated inputs were too slow for the time limit and were left out";
      } else {
        dropped_words = std::to_string(dropped) + " of " + std::to_string(lines.size()) +
                        " inputs dropped: the original fails on them (first: it " +
                        ra.inputs[*ra.first_failure()].failure + ")";
        if (const int not_tried = ra.not_tried(); not_tried > 0)
          dropped_words += ", " + std::to_string(not_tried) + " of them not tried after repeated failures";
      }
    }
    if (kept.empty()) {
      engine::CorrectnessVerdict v =
          failed(true, sanitizer::ORIG_RUN_FAILED, "original " + ra.inputs.front().failure);
      v.witness.inputs_dropped = dropped;
      v.witness.note = dropped_words;
      return v;
    }
    return std::nullopt;
  }

  // Runs the rewrite's check on the kept inputs; a verdict when it diverged, met its ceiling, or the original
  // fails under the sanitizers on every input left.
  std::optional<engine::CorrectnessVerdict> run_rewrite(double fp_tolerance) {
    kept_lines = pick(lines, kept);
    start_coverage();
    rb = run_check(*setup.runner, b.binary_path, kept_lines, Sanitized::no, OnFailure::stop,
                   CHECK_TIMEOUT_SEC);
    drop_original_sanitizer_failures(fp_tolerance);
    if (own_failures > 0) {
      if (!dropped_words.empty()) dropped_words += "; ";
      dropped_words += std::to_string(own_failures) +
                       " more dropped: the original fails there under the sanitizers (first: " + own_first +
                       ")";
    }
    if (kept.empty()) {
      engine::CorrectnessVerdict v = failed(true, sanitizer::ORIG_RUN_FAILED, "original " + own_first);
      v.witness.inputs_dropped = dropped + own_failures;
      v.witness.note = dropped_words;
      return v;
    }
    if (rb.ceiling) return out_of_time(rb, "check run of the rewrite");
    if (auto i = rb.first_failure()) return diverged("variant " + rb.inputs[*i].failure);
    // What the original does after its last input, the rewrite must not add to.
    if (rb.at_exit && !ra.at_exit) return diverged("variant " + *rb.at_exit + " after its last input");
    return std::nullopt;
  }

  // The first kept input on which the rewrite failed or printed otherwise than the original.
  std::optional<std::size_t> first_disagreement(double fp_tolerance) const {
    for (std::size_t k = 0; k < kept.size() && k < rb.inputs.size(); ++k) {
      const InputResult& r = rb.inputs[k];
      if (!r.ok || !outputs_match(ra.inputs[kept[k]].output, r.output, fp_tolerance)) return k;
    }
    return std::nullopt;
  }

  // Where the rewrite fails or differs and the original passed, the original may still have failed:
  // undefined behaviour that its optimised build did not show. When its sanitizer build fails there, the
  // input is the original's failure like the others, whatever the rewrite does there and whether or not the
  // rung is graded: it leaves the kept inputs, and the rewrite's check runs again on those left.
  // The original runs once, on the inputs from the first disagreement on. Meeting the per-input bound there
  // is no finding: a sanitizer build is several times slower (a limit line's size was probed on the plain
  // one), and the input stays.
  void drop_original_sanitizer_failures(double fp_tolerance) {
    if (const auto at = first_disagreement(fp_tolerance); at && !rb.ceiling) {
      const std::vector<std::string> rest(kept_lines.begin() + static_cast<std::ptrdiff_t>(*at),
                                          kept_lines.end());
      // Without the rung the original's own build is made here, only on this path.
      SanitizerBuilds original =
          want == SanitizersWanted::yes ? SanitizerBuilds{} : original_builds(setup, wd, *orig_prog, ctx);
      if (const auto o = original_sanitized_check(want == SanitizersWanted::yes ? san : original, rest)) {
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < kept.size(); ++k) {
          const InputResult* r = k >= *at ? &o->inputs[k - *at] : nullptr;
          if (!r || !r->ran || r->ok || r->failure == OVER_BOUND) {
            still.push_back(kept[k]);
          } else if (own_failures++ == 0) {
            own_first = r->failure;
          }
        }
        if (own_failures > 0) {
          if (early) early->stop();
          kept = std::move(still);
          kept_lines = pick(lines, kept);
          start_coverage();
          if (!kept.empty())
            rb = run_check(*setup.runner, b.binary_path, kept_lines, Sanitized::no, OnFailure::stop,
                           CHECK_TIMEOUT_SEC);
        }
      }
    }
  }

  // A verdict when the outputs of the kept inputs differ beyond `fp_tolerance`, or the original's are empty.
  std::optional<engine::CorrectnessVerdict> compare_outputs(double fp_tolerance) const {
    const std::string out_a = ra.joined(kept);
    if (out_a.empty()) return failed(true, sanitizer::ORIG_RUN_FAILED, "original printed nothing");
    const std::string out_b = rb.joined(rb.passed());
    if (!outputs_match(out_a, out_b, fp_tolerance)) return diverged(first_diff(out_a, out_b, fp_tolerance));
    return std::nullopt;
  }

  // The coverage run of the new code on `on`, once its build is linked; stopped by `stop`.
  CoverageOutcome judged_coverage(const std::vector<std::string>& on, std::stop_token stop) const {
    const cpp::build::Artifact art = cov_build.get();
    if (art.timed_out)
      return CoverageOutcome{std::string(sanitizer::BUILD_TIMED_OUT),
                             timed_out_words(art, "coverage build of the rewrite")};
    if (!art.build_ok)
      return CoverageOutcome{
          std::string(sanitizer::UNCOVERED),
          "the coverage build of the rewrite failed (" + detail::build_error({art.stderr}) + "): not proven"};
    return judge(CoverageRun{.binary = art.binary_path,
                             .program = cov_prog,
                             .file_names = coverage_file_names(cov_prog),
                             .lines = on,
                             .changed = changed,
                             .wd = wd,
                             .original = orig_src,
                             .rewrite = var_src,
                             .parse_flags = flags,
                             .stop = std::move(stop)});
  }

  // Starts the coverage run on the kept inputs as soon as they are known, beside the rewrite's check: what
  // they never ran of the new code they never compared. Started again, the earlier run stopped first, when
  // the kept inputs change; its verdict counts only once the outputs agree.
  void start_coverage() {
    if (!cov_build.valid()) return;
    coverage.reset();
    if (kept_lines.empty()) return;
    coverage.emplace().start(
        [this, on = kept_lines](std::stop_token stop) { return judged_coverage(on, std::move(stop)); });
  }

  // The inputs agree: the sanitizer rung, and beside it the coverage of the new code, decide the verdict.
  engine::CorrectnessVerdict grade_rewrite() {
    const SanitizerGrade grade = evaluate(san, sanitized_lines(kept_lines), want, early ? &*early : nullptr);
    if (cov_build.valid()) {
      // Without a thread of its own it runs here.
      const CoverageOutcome gap =
          coverage && coverage->started() ? coverage->get() : judged_coverage(kept_lines, {});
      if (!gap.marker.empty()) return failed(gap.marker != sanitizer::BUILD_TIMED_OUT, gap.marker, gap.words);
    }
    return graded(grade);
  }

  // The verdict of the sanitizer `grade`, with every input dropped on the way counted and named.
  engine::CorrectnessVerdict graded(const SanitizerGrade& grade) const {
    engine::CorrectnessVerdict v;
    // A sanitizer build or run that ran out of time leaves the rung unknown: on an idle machine it might have
    // been either grade.
    if (!grade.timed_out.empty())
      v = failed(grade.label != sanitizer::BUILD_TIMED_OUT, grade.label, grade.timed_out);
    v.witness.inputs_dropped = dropped + own_failures + grade.dropped;
    v.witness.note = dropped_words;
    if (!grade.original.empty()) add_note(v, grade.original);
    if (!grade.timed_out.empty()) return v;
    if (grade.unverifiable) {
      v.witness.sanitizer = std::string(sanitizer::ORIG_RUN_FAILED);
      v.witness.build_error = grade.original;
      return v;
    }
    v.rung = grade.rung;
    v.passed = true;
    v.witness.inputs_run = static_cast<int>(kept.size()) - grade.dropped;
    v.witness.sanitizer = grade.label;
    return v;
  }

  const RunSetup& setup;
  const engine::Target& orig;
  const std::string& orig_src;
  const engine::HeldOutInputs* inputs;
  engine::VerifyCtx* ctx;
  const SanitizersWanted want;
  const Check which;
  DialectLink* const link;
  const std::string& func;
  const std::vector<std::string>& flags;
  const std::string& var_src;

  std::optional<util::ScopedTempDir> own;
  std::string wd;
  std::future<std::optional<std::string>> symbols;
  std::optional<std::string> orig_prog;
  std::future<std::optional<std::string>> var_read;
  std::string guess;
  std::optional<std::string> var_prog;  // before the builds, which may read it, so it outlives them
  Builds builds;
  SanitizerBuilds& san = builds.san;
  std::function<CoverageOutcome(const CoverageRun&)> judge;
  std::vector<int> changed;
  std::string cov_prog;  // the rewrite's check program with the decision runtime, built for coverage
  std::shared_future<cpp::build::Artifact> cov_build;
  cpp::build::Artifact a, b;  // the original's plain build, the rewrite's

  std::vector<std::string> lines;
  std::optional<EarlyRuns> early;
  CheckRun ra;
  std::vector<std::size_t> kept;
  int dropped = 0;
  std::string dropped_words;
  std::vector<std::string> kept_lines;
  CheckRun rb;
  int own_failures = 0;
  std::string own_first;
  // Last: stopped and waited for before anything it reads goes.
  std::optional<util::Ahead<CoverageOutcome>> coverage;
};

engine::CorrectnessVerdict PerfCorrectnessOracle::equivalent_in(const engine::Target& orig,
                                                                const std::string& orig_src,
                                                                const engine::Variant& var,
                                                                const engine::HeldOutInputs* inputs,
                                                                engine::VerifyCtx* ctx, SanitizersWanted want,
                                                                Check which, DialectLink* link) {
  DialectCheck check(setup_, orig, orig_src, var, inputs, ctx, want, which, link);
  // Running nothing shows nothing: empty inputs would make any two programs agree.
  if (detail::check_input(inputs).count == 0)
    return failed(true, sanitizer::ORIG_RUN_FAILED, "no check input");
  if (auto v = check.make_programs()) return std::move(*v);
  if (auto v = check.check_builds()) return std::move(*v);
  check.choose_inputs();
  if (auto v = check.run_original()) return std::move(*v);
  if (auto v = check.run_rewrite(config_.fp_tolerance)) return std::move(*v);
  if (auto v = check.compare_outputs(config_.fp_tolerance)) return std::move(*v);
  return check.grade_rewrite();
}

}  // namespace quorvane::adapters::performance
