#include "adapters/domain/performance/sanitizers.hpp"

#include <utility>

#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/sandbox.hpp"
#include "util/regex.hpp"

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

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::vector<std::string> without_std(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (f.rfind("-std=", 0) != 0) out.push_back(f);
  return out;
}

// A failed run that printed no marker: it proves nothing clean.
std::optional<std::string> run_failure(const runtime::RunResult& r) {
  if (r.timed_out) return std::string(san_label::TIMEOUT);
  if (r.limit_reached) return "stopped at " + *r.limit_reached;
  if (!r.ok()) return std::string(san_label::EXIT_PREFIX) + std::to_string(r.returncode);
  return std::nullopt;
}

runtime::RunResult run_sanitized(const std::string& binary, std::vector<std::string> args,
                                 std::string input) {
  std::vector<std::string> cmd{binary};
  for (auto& a : args) cmd.push_back(std::move(a));
  // The shadow memory needs a huge address range: the cap is held by the sanitizer's own RSS limit.
  return runtime::run(cmd, {.timeout_sec = runtime::BENCH_TIMEOUT_SEC,
                            .input_text = std::move(input),
                            .isolate = true,
                            .memory_bound = runtime::MemoryBound::sanitizer_options});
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
  return cut(m->str(), SUMMARY_MAX);
}

std::vector<std::string> san_flags(const std::string& std_flag, const std::vector<std::string>& extra) {
  // Library assertions catch a read past size() that stays inside the capacity, which ASan cannot see.
  std::vector<std::string> f{std_flag,
                             "-O1",
                             "-fsanitize=address,undefined",
                             "-fno-omit-frame-pointer",
                             "-pthread",
                             "-D_GLIBCXX_ASSERTIONS"};
  for (const auto& x : without_std(extra)) f.push_back(x);
  return f;
}

std::vector<std::string> tsan_flags(const std::string& std_flag, const std::vector<std::string>& extra) {
  std::vector<std::string> f{std_flag, "-O1", "-fsanitize=thread", "-pthread"};
  for (const auto& x : without_std(extra)) f.push_back(x);
  return f;
}

}  // namespace detail

SanitizerBuilds submit_builds(const std::string& wd, const std::string& var_src,
                              const std::string& var_program, const engine::VerifyCtx* ctx,
                              SanitizersWanted want) {
  SanitizerBuilds out;
  if (want == SanitizersWanted::no) return out;
  const std::vector<std::string> extra = ctx ? ctx->extra_cflags : std::vector<std::string>{};
  const std::vector<std::string> links = ctx ? ctx->link_inputs : std::vector<std::string>{};
  const detail::Builders b = detail::builders();
  auto submit = [&](const build::Toolchain& tc, std::vector<std::string> flags, const char* name) {
    build::BuildRequest req{.source_code = var_program,
                            .out_path = wd + name,
                            .flags = std::move(flags),
                            .workdir = wd,
                            .cxx = tc.cxx,
                            .link_inputs = links};
    return std::async(std::launch::async, b.compile, std::move(req));
  };
  if (auto tc = b.sanitizer_toolchain())
    out.san = submit(*tc, detail::san_flags(tc->std_flag, extra), "/var_san");
  // Shared static state is where concurrent calls can race.
  if (var_src.find("static") != std::string::npos) {
    if (auto tc = b.tsan_toolchain())
      out.tsan = submit(*tc, detail::tsan_flags(tc->std_flag, extra), "/var_tsan");
  }
  return out;
}

SanitizerGrade evaluate(SanitizerBuilds& builds, const std::string& check_input, SanitizersWanted want) {
  SanitizerGrade g{1,
                   std::string(want == SanitizersWanted::yes ? san_label::UNAVAILABLE : san_label::SKIPPED)};
  if (!builds.san.valid()) return g;
  const build::Artifact san = builds.san.get();
  if (!san.build_ok) {
    g.label = san_label::BUILD_FAILED;
    return g;
  }
  const runtime::RunResult r = run_sanitized(san.binary_path, {"check"}, check_input);
  const std::string blob = r.stdout + r.stderr;
  // The runtime's own report of the cap would read as a finding.
  if (r.limit_reached) {
    g.label = *run_failure(r);
    return g;
  }
  if (detail::san_tripped(blob)) {
    g.label = detail::san_summary(blob);
    return g;
  }
  if (auto failure = run_failure(r)) {
    g.label = *failure;
    return g;
  }
  g = {3, std::string(engine::words::sanitizer::CLEAN)};
  if (!builds.tsan.valid()) return g;
  const build::Artifact tsan = builds.tsan.get();
  if (!tsan.build_ok) return g;
  const runtime::RunResult t = run_sanitized(tsan.binary_path, {"race", "4096"}, "");
  if (t.limit_reached) return {1, *run_failure(t)};
  if (detail::race_found(t.stdout + t.stderr)) return {1, std::string(san_label::RACE)};
  if (auto failure = run_failure(t)) return {1, *failure};
  return g;
}

}  // namespace quorvane::adapters::performance
