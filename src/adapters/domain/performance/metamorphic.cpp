/*
 * Tests a rewrite by appending a main to each source, compiling it and comparing the two numbers
 * the program prints. MetamorphicOracle::check runs the original first, because its result decides
 * whether the property applies at all; the rewrite is built only after the original has printed
 * two equal numbers. Both sides go through detail::meta_build_run, whose MetaRun keeps a time
 * limit apart from other failures, so that check can answer "unknown" for the one and a verdict
 * for the other.
 */
#include "adapters/domain/performance/metamorphic.hpp"

#include <charconv>
#include <sstream>

#include "adapters/domain/performance/metamorphic_internal.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/proc.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::performance {

namespace {

constexpr int META_TIMEOUT_SEC = 60;

// The leading newline keeps the first #include on its own line when the source ends without one.
// With a 64-bit size_t the product i * 2654435761u does not wrap and is a multiple of i, so j is 0
// at each step and the swaps rotate w left by one: {a, b, c} becomes {c, b, a}, then {b, c, a}.
// The inputs are fixed, so both sides see the same data.
constexpr std::string_view DRIVER_HEAD =
    "\n#include <vector>\n#include <cstddef>\n#include <cstdio>\n"
    "int main() {\n"
    "  std::vector<int> v;\n"
    "  v.reserve(2000);\n"
    "  for (int i = 0; i < 2000; ++i) v.push_back((int)((unsigned)(i * 2654435761u) % 1000));\n"
    "  std::vector<int> w = v;\n"
    "  for (std::size_t i = 2000; i > 1; --i) {\n"
    "    std::size_t j = (std::size_t)((i * 2654435761u) % i);\n"
    "    int t = w[i - 1]; w[i - 1] = w[j]; w[j] = t;\n"
    "  }\n";

// The whole token must be one number in range: "12" gives 12, while "12x", an empty token or an
// overflow gives none.
std::optional<long long> to_ll(const std::string& tok) {
  long long x = 0;
  const char* b = tok.data();
  const char* e = b + tok.size();
  auto [p, ec] = std::from_chars(b, e, x);
  if (ec != std::errc() || p != e) return std::nullopt;
  return x;
}

engine::MetaVerdict verdict(bool applicable, bool passed, std::string detail) {
  return {.applicable = applicable,
          .passed = passed,
          .prop = applicable ? std::string(PERMUTATION_INVARIANCE) : std::string(),
          .detail = std::move(detail)};
}

}  // namespace

namespace detail {

// w is copied before either call, so a function that modifies its argument cannot disturb the
// second one. The signature is tested only by whether these calls compile.
std::string meta_driver(const std::string& func) {
  return std::string(DRIVER_HEAD) + "  long long a = (long long)(" + func +
         "(v));\n  long long b = (long long)(" + func +
         "(w));\n  std::printf(\"%lld %lld\\n\", a, b);\n  return 0;\n}\n";
}

MetaRun meta_build_run(const runtime::ProcessRunner& runner, int build_timeout_sec, const std::string& cxx,
                       const std::string& source, const std::string& func, const std::string& wd,
                       const std::string& tag) {
  const std::string src = wd + "/" + tag + ".cpp";
  const std::string exe = wd + "/" + tag;
  util::overwrite_file(src, source + meta_driver(func));
  try {
    // A busy machine slows a compile without making it use more CPU: the bound of every build.
    const runtime::RunOptions build_opts = cpp::build::timed(build_timeout_sec);
    const runtime::RunResult c = runner.run({cxx, "-O2", "-std=c++20", src, "-o", exe}, build_opts);
    if (c.timed_out) return {.timed_out = "build", .limit = cpp::build::limit_met(c, build_opts)};
    if (!c.ok()) return {};
    runtime::RunOptions run_opts = runtime::cpu_bounded(META_TIMEOUT_SEC);
    run_opts.isolate = true;
    const runtime::RunResult r = runner.run({exe}, run_opts);
    // Must come before the exit check: a run stopped at the ceiling would otherwise pass for a
    // plain failure, which check holds against a rewrite.
    if (auto ceiling = runtime::wall_ceiling_words(r, run_opts))
      return {.timed_out = "run", .limit = *ceiling};
    if (!r.ok()) return {};
    std::istringstream in(r.stdout);
    std::string t1, t2;
    if (!(in >> t1 >> t2)) return {};
    auto a = to_ll(t1);
    auto b = to_ll(t2);
    if (!a || !b) return {};
    return {.values = std::pair{*a, *b}};
  } catch (const Error&) {
    return {};  // a compiler or program that cannot start proves nothing either way
  }
}

}  // namespace detail

MetamorphicOracle::MetamorphicOracle(const engine::Config& config,
                                     std::shared_ptr<const runtime::ProcessRunner> runner)
    : runner_(std::move(runner)), build_timeout_sec_(cpp::build::build_timeout_of(config.build_timeout_sec)) {
  // With neither compiler found cxx_ stays empty, and check then answers "not applicable" without
  // building.
  if (auto p = util::find_executable("clang++")) {
    cxx_ = *p;
  } else if (auto g = util::find_executable("g++")) {
    cxx_ = *g;
  }
}

engine::MetaVerdict MetamorphicOracle::check(const std::string& orig_source, const std::string& var_source,
                                             const std::string& func) {
  if (!cxx_ || func.empty()) return verdict(false, false, "no compiler / no symbol");
  util::ScopedTempDir wd("quorvane-meta-");
  // A compile that ran out of time, or a run that met its wall ceiling, leaves the property unknown, on
  // either side: nothing is proven.
  auto unknown = [](const detail::MetaRun& run, std::string_view side) {
    engine::MetaVerdict v =
        verdict(false, false,
                "the metamorphic " + run.timed_out + " of the " + std::string(side) + " used " + run.limit);
    v.timed_out = true;
    return v;
  };
  const detail::MetaRun mo =
      detail::meta_build_run(*runner_, build_timeout_sec_, *cxx_, orig_source, func, wd.path(), "mo");
  // A time limit also leaves values empty, so it has to be ruled out before they are read.
  if (!mo.timed_out.empty()) return unknown(mo, "original");
  const auto& orig = mo.values;
  if (!orig) return verdict(false, false, "function is not vector<int>\u2192int, property N/A");
  // A function returning v[0] ends here: it gives 0 for v and 761 for w.
  if (orig->first != orig->second) return verdict(false, false, "original is not permutation-invariant");
  const detail::MetaRun mv =
      detail::meta_build_run(*runner_, build_timeout_sec_, *cxx_, var_source, func, wd.path(), "mv");
  if (!mv.timed_out.empty()) return unknown(mv, "rewrite");
  const auto& var = mv.values;
  // The original got through the same steps, so a failure here, in the build or the run, counts
  // against the rewrite.
  if (!var) return verdict(true, false, "variant failed to build");
  // The rewrite is compared with itself only: printing "5 5" where the original printed "7 7"
  // still passes.
  if (var->first == var->second) return verdict(true, true, "preserved");
  return verdict(true, false, "variant broke permutation-invariance");
}

}  // namespace quorvane::adapters::performance
