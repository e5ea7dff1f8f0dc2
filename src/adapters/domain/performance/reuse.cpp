/*
 * Judges a variant by running the project's own test and benchmark commands on its real source
 * tree. Both paths read the original text, take the project lock, run the original, then run again
 * with the variant's text swapped in; the benchmark ends with the original once more. Commands go
 * through one helper that strips credentials, applies the time-out and kills leftover processes.
 * Test results for originals are kept in a map shared by the whole process and guarded by a mutex,
 * so repeated decisions on the same text skip that run.
 */
#include "adapters/domain/performance/reuse.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "adapters/domain/performance/performance_internal.hpp"
#include "adapters/domain/performance/reuse_internal.hpp"
#include "adapters/domain/performance/swap.hpp"
#include "engine/verdict_diff.hpp"
#include "runtime/reaper.hpp"
#include "runtime/sandbox.hpp"
#include "util/cache_root.hpp"
#include "util/digest.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance {

namespace fs = std::filesystem;

namespace {

// Set to a fresh value for each command; the entry is what the processes to kill afterwards are
// found by.
constexpr std::string_view MARK_VAR = "QUORVANE_RUN_MARK";
constexpr std::string_view HIDDEN_VARS[] = {"QUORVANE_TOKEN", "QUORVANE_LLM_API_KEY", "OPENAI_API_KEY"};

// Unset, empty and whitespace-only all count as not configured.
bool blank(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// ---- baselines ----

std::mutex& baseline_mutex() {
  static std::mutex m;
  return m;
}
// True when the tests passed on the original, false when they failed; failures are remembered too.
// Touch it only with baseline_mutex held.
std::unordered_map<std::string, bool>& baselines() {
  static std::unordered_map<std::string, bool> map;
  return map;
}

// The command stays one argument, so pipes, && and quoting in it are the shell's to interpret.
std::vector<std::string> shell(const std::string& cmd) { return {"/bin/sh", "-c", cmd}; }

// Resolved once, here, to an absolute folder: the runner and the sandbox each change directory, and a
// relative folder would be taken from wherever that left them. A file without a folder runs in the current
// one.
std::string working_dir(const std::optional<std::string>& first, const std::optional<std::string>& second,
                        const std::string& file) {
  // An empty setting counts as absent and falls through to the next choice.
  std::string dir;
  if (first && !first->empty())
    dir = *first;
  else if (second && !second->empty())
    dir = *second;
  else
    dir = fs::path(file).parent_path().string();
  try {
    return util::absolute_lexical(dir, util::current_dir());
  } catch (const OSError&) {
    return dir.empty() ? "." : dir;  // no current directory to resolve against
  }
}

// Throws on text that is not UTF-8, which happens before the variant is swapped in.
std::string read_original(const std::string& file) {
  std::string bytes = util::read_bytes(file);
  util::require_utf8(bytes, file);
  return bytes;
}

// ---- the project benchmark ----

struct BenchSide {
  // p99 holds the slowest run, and peak stays empty when no memory figure was taken.
  double p50 = 0, p99 = 0, fastest = 0;
  std::optional<double> peak;
};

// `v` must not be empty: the index would wrap below zero. It is a copy, so sorting leaves the
// caller's order alone. An even count takes the mean of the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

namespace detail {

CommandResult run_project_command(const runtime::ProcessRunner& runner, const std::vector<std::string>& argv,
                                  const std::string& cwd, int timeout_sec, bool isolate) {
  const std::string mark = runtime::new_mark();
  const std::string entry = std::string(MARK_VAR) + "=" + mark;
  // Declared ahead of the run so that it outlives the last kill_marked below.
  runtime::SubreaperScope reaper;
  runtime::RunOptions opts;
  opts.cwd = cwd;
  opts.timeout_sec = timeout_sec;
  opts.isolate = isolate;
  // A project's tests read their whole tree and may write in it (its build folder is often beside the
  // sources) and in TMPDIR: the project is its git work tree, else the folder the commands run in.
  const std::string tree = engine::work_tree_of(util::absolute_lexical(cwd, util::current_dir()));
  // These are the exceptions to the read-only host, the folders that stay writable.
  opts.host_read_only = std::vector<std::string>{tree.empty() ? cwd : tree, util::temp_root()};
  opts.keep_output = false;
  opts.env_overrides = {entry};
  opts.env_unset.assign(std::begin(HIDDEN_VARS), std::end(HIDDEN_VARS));
  CommandResult out;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    const runtime::RunResult r = runner.run(argv, opts);
    // Taken before the leftovers are killed, so the clean-up does not count as run time.
    out.wall_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.ok = r.ok();
    out.timed_out = r.timed_out;
    out.max_rss_kb = r.max_rss_kb;
  } catch (const Interrupted&) {
    // An interrupt must reach the caller and not pass for a failed run; it leaves before the kill
    // at the end, hence one here.
    runtime::kill_marked(entry);  // the tree goes with the run
    throw;
  } catch (const std::exception&) {
    out.ok = false;  // it could not start: a failed run
  }
  // Needed after a success as well: a command can exit 0 and leave background processes that would
  // disturb the next timing.
  runtime::kill_marked(entry);
  return out;
}

std::string baseline_key(const std::string& cwd, const std::string& cmd, const std::string& text,
                         bool isolated) {
  // The NUL between fields keeps "ab" + "c" apart from "a" + "bc". The whole source text is part
  // of the key, so an edited original gets a baseline of its own.
  std::string data = cwd;
  data += '\0';
  data += cmd;
  data += '\0';
  data += text;
  data += '\0';
  // Tests that need the network may pass on the host and fail in isolation, so the two results are
  // kept apart.
  data += isolated ? "isolated" : "host";
  return util::sha1_hex(data);
}

}  // namespace detail

namespace testing {

void reset_baselines() {
  std::lock_guard lock(baseline_mutex());
  baselines().clear();
}

}  // namespace testing

TestReuseOracle::TestReuseOracle(const engine::Config& config,
                                 std::shared_ptr<const runtime::ProcessRunner> runner)
    : runner_(runner ? std::move(runner)
                     : std::make_shared<const runtime::SandboxRunner>(
                           runtime::run_policy(config.sandbox, config.sandbox_mem_mb))),
      cmd_(config.test_command),
      dir_(config.test_dir),
      bench_cmd_(config.bench_command),
      bench_dir_(config.bench_dir),
      build_cmd_(config.build_command),
      bench_argv_(config.bench_argv) {
  // Zero or less means 600 seconds; the cap keeps the cast to int in range.
  timeout_ = config.test_timeout_sec > 0
                 ? static_cast<int>(std::min<long long>(config.test_timeout_sec, 1 << 30))
                 : 600;
  // Zero means 5 and a negative count becomes 1, so a measured side has at least one timing, as
  // median needs.
  bench_runs_ =
      config.bench_runs == 0 ? 5 : static_cast<int>(std::clamp<long long>(config.bench_runs, 1, 1 << 20));
  // Zero selects the default of 2 percent, so it cannot be used to ask for no minimum.
  min_speedup_ = config.min_speedup_pct == 0 ? 2.0 : config.min_speedup_pct;
  const auto& reg = config.allow_regression;
  // A budget is a fraction, and one missing from the map keeps the member's default.
  if (auto it = reg.find("p99"); it != reg.end()) p99_budget_ = it->second;
  if (auto it = reg.find("peak_memory"); it != reg.end()) mem_budget_ = it->second;
  // Comparisons with NaN are false, so a NaN minimum or budget would never refuse anything.
  for (double x : {min_speedup_, p99_budget_, mem_budget_})
    if (!std::isfinite(x))
      throw ValueError("min_speedup_pct and the regression budgets must be finite numbers");
}

bool TestReuseOracle::enabled() { return !blank(cmd_); }

bool TestReuseOracle::bench_enabled() { return !blank(bench_cmd_) || !bench_argv_.empty(); }

bool TestReuseOracle::isolated() { return runner_->isolates(); }

// `available` false means the tests cannot judge, because none are configured or the original does
// not pass them; only with `available` true does `passed` speak of the variant.
engine::ReuseVerdict TestReuseOracle::confirm(const engine::Target& orig, const engine::Variant& var) {
  if (!enabled()) return {.available = false, .passed = false, .detail = "no test_command configured"};
  const std::string& path = orig.file;
  const std::string cwd = working_dir(dir_, std::nullopt, path);
  const std::string original = read_original(path);
  const bool isolate = isolated();
  const fs::path ws = swap_workspace(path, cwd);
  // Held until return, so the baseline and the variant's run fall under one lock.
  ProjectLock lock(ws);

  const std::string key = detail::baseline_key(cwd, *cmd_, original, isolate);
  std::optional<bool> base;
  {
    // The mutex covers the lookup only; holding it during the tests would block other decisions
    // for up to the whole time-out.
    std::lock_guard g(baseline_mutex());
    if (auto it = baselines().find(key); it != baselines().end()) base = it->second;
  }
  if (!base) {
    const detail::CommandResult r =
        detail::run_project_command(*runner_, shell(*cmd_), cwd, timeout_, isolate);
    // A slow run is not a failing baseline: it is not remembered, and the next decision runs them again.
    if (r.timed_out)
      return {.available = false,
              .passed = false,
              .detail = "project tests ran out of time on the ORIGINAL (their " + std::to_string(timeout_) +
                        " s) \u2014 can't use as an oracle"};
    base = r.ok;
    std::lock_guard g(baseline_mutex());
    baselines()[key] = *base;
  }
  if (!*base)
    return {.available = false,
            .passed = false,
            .detail = "project tests fail on the ORIGINAL \u2014 can't use as an oracle"};
  const detail::CommandResult r = with_variant(ws, path, original, var.source_after, [&] {
    return detail::run_project_command(*runner_, shell(*cmd_), cwd, timeout_, isolate);
  });
  if (r.ok) return {.available = true, .passed = true, .detail = "project tests pass"};
  // Still not a pass, but flagged so that the caller can tell slowness from a failing test.
  if (r.timed_out)
    return {
        .available = true,
        .passed = false,
        .detail = "project tests ran out of time on the variant (their " + std::to_string(timeout_) + " s)",
        .timed_out = true};
  return {.available = true, .passed = false, .detail = "project tests FAIL on the variant"};
}

engine::BenchVerdict TestReuseOracle::bench(const engine::Target& orig, const engine::Variant& var) {
  engine::BenchVerdict out;
  if (!bench_enabled()) {
    out.detail = "no bench configured";
    return out;
  }
  // When both are configured, the executable wins over the shell command.
  const bool direct = !bench_argv_.empty();
  if (direct && blank(build_cmd_)) {
    // Without a rebuild both sides would time the same executable.
    out.detail = "project bench unavailable: a bench executable needs a build_command";
    return out;
  }
  const std::string& path = orig.file;
  const std::string cwd = working_dir(bench_dir_, dir_, path);
  const std::string original = read_original(path);
  const bool isolate = isolated();
  const fs::path ws = swap_workspace(path, cwd);
  ProjectLock lock(ws);

  bool timed_out = false;  // a build or run ran past the time-out: no failure of either side
  // The flag latches: one time-out in any build or run decides the wording of the failure below.
  auto run = [&](const std::vector<std::string>& argv) {
    detail::CommandResult r = detail::run_project_command(*runner_, argv, cwd, timeout_, isolate);
    timed_out = timed_out || r.timed_out;
    return r;
  };
  // Builds, warms up and times whatever source is on disk at the moment. The first failing command
  // ends it with no result, so a side is never judged on part of its runs.
  auto measure = [&]() -> std::optional<BenchSide> {
    if (!blank(build_cmd_) && !run(shell(*build_cmd_)).ok) return std::nullopt;
    const std::vector<std::string> argv = direct ? bench_argv_ : shell(*bench_cmd_);
    if (!run(argv).ok) return std::nullopt;  // untimed warm-up
    std::vector<double> walls, peaks;
    for (int i = 0; i < bench_runs_; ++i) {
      const detail::CommandResult r = run(argv);
      if (!r.ok) return std::nullopt;
      walls.push_back(r.wall_sec);
      // Zero counts as no figure, so `peaks` may hold fewer entries than `walls`.
      if (direct && r.max_rss_kb > 0) peaks.push_back(static_cast<double>(r.max_rss_kb));
    }
    BenchSide s{median(walls), *std::max_element(walls.begin(), walls.end()),
                *std::min_element(walls.begin(), walls.end()), std::nullopt};
    if (!peaks.empty()) s.peak = median(peaks);
    return s;
  };

  const std::optional<BenchSide> before = measure();
  std::optional<BenchSide> after;
  // The build has to run inside the swap, or it would compile the original again.
  if (before) after = with_variant(ws, path, original, var.source_after, measure);
  // The original once more, after the variant: drift over the measurement must not read as a gain.
  std::optional<BenchSide> again;
  if (after) again = measure();
  if (!before || !after || !again) {
    out.detail = timed_out ? "project bench ran out of time (its " + std::to_string(timeout_) + " s)"
                           : "project bench failed to build/run";
    return out;
  }

  // Gives the first reason to refuse, or an empty string to accept.
  auto pareto = [&](const BenchSide& b, const BenchSide& a) -> std::string {
    const double gain = detail::pct(b.p50, a.p50);
    if (gain < min_speedup_)
      return "not faster (p50 " + util::format_c("%+.1f", gain) + "% < " +
             util::format_c("%g", min_speedup_) + "%)";
    // The fastest runs must show the gain as well, so a median shifted by a few slow runs is not
    // enough.
    const double fast_gain = detail::pct(b.fastest, a.fastest);
    if (fast_gain < min_speedup_)
      return "not faster (fastest run " + util::format_c("%+.1f", fast_gain) + "% < " +
             util::format_c("%g", min_speedup_) + "%)";
    // With a budget of 0.1, a slowest run going from 2.0 s to 2.3 s is refused as "15.0% > 10%".
    if (b.p99 > 0 && a.p99 > b.p99 * (1.0 + p99_budget_))
      return "p99 tail regressed " + util::format_c("%.1f", -detail::pct(b.p99, a.p99)) + "% > " +
             util::format_c("%g", p99_budget_ * 100) + "% budget";
    // Checked only when both sides have a figure.
    if (b.peak && *b.peak > 0 && a.peak && *a.peak > *b.peak * (1.0 + mem_budget_))
      return "peak_memory regressed " + util::format_c("%.1f", -detail::pct(*b.peak, *a.peak)) + "% > " +
             util::format_c("%g", mem_budget_ * 100) + "% budget";
    return "";
  };
  // Judged against the original measurement that leaves the smaller gain.
  const BenchSide& base =
      detail::pct(before->p50, after->p50) <= detail::pct(again->p50, after->p50) ? *before : *again;
  // Both originals must be beaten. With 1.00 s before, 0.94 s for the variant and 0.95 s again,
  // the first comparison gains 6% but the second only 1.1%, so a 2% minimum refuses.
  std::string reason = pareto(*before, *after);
  if (reason.empty()) reason = pareto(*again, *after);
  const double delta = detail::pct(base.p50, after->p50);

  // True for a refusal too: the benchmark ran and gave an answer.
  out.available = true;
  out.faster = reason.empty();
  out.before = base.p50;
  out.after = after->p50;
  out.delta_pct = delta;
  out.runs = bench_runs_;
  out.vector["p50"] = after->p50;
  out.vector["p99"] = after->p99;
  // The memory keys are left out when nothing was measured, so readers must not expect them.
  if (after->peak) out.vector["peak_memory"] = *after->peak;
  out.vector["p50_before"] = base.p50;
  out.vector["p99_before"] = base.p99;
  if (base.peak) out.vector["peak_memory_before"] = *base.peak;
  out.vector["p50_delta_pct"] = delta;
  out.detail =
      reason.empty() ? util::format_c("%+.1f", delta) + "% p50 (project bench, Pareto \u2713)" : reason;
  return out;
}

}  // namespace quorvane::adapters::performance
