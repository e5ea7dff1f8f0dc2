/*
 * Measures functions by wrapping the given source in a generated main, compiling that in a
 * temporary directory and running it under a CPU bound. The driver prints a name and a time per
 * line and parse_timings reads that form back, so the two must change together. A failed build
 * ends the work early with an empty map.
 */
#include "adapters/language/cpp/micro_profiler.hpp"

#include <string>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/external_profile_internal.hpp"
#include "adapters/language/cpp/micro_profiler_internal.hpp"
#include "runtime/sandbox.hpp"
#include "util/newlines.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp {

namespace {

// The profile run's CPU, seconds; a loaded machine may stretch its wall time to a ceiling above it.
constexpr int PROFILE_TIMEOUT_SEC = 60;

}  // namespace

namespace detail {

std::string profile_driver(std::string_view source, const std::vector<std::string>& funcs, unsigned long n) {
  const std::string arg = std::to_string(n) + "UL";
  std::string out = "#include <cstdio>\n#include <chrono>\n";
  out.append(util::without_bom(source));  // after the includes, a byte-order mark is a stray character
  out += "\nint main(){\n";
  for (const auto& f : funcs) {
    // Each function gets its own block, so the names t0, v and s can repeat. The result v is
    // destroyed at the closing brace, after t1 is taken, so its destructor is not timed.
    out += "  { auto t0 = std::chrono::steady_clock::now(); volatile long s = 0;\n";
    out += "     auto v = " + f + "(" + arg + "); s += (long)v.size();\n";
    out += "     auto t1 = std::chrono::steady_clock::now(); (void)s;\n";
    out += "     std::printf(\"" + f +
           " %.6f\\n\", std::chrono::duration<double, std::milli>(t1 - t0).count()); }\n";
  }
  out += "  return 0;\n}\n";
  return out;
}

Timings parse_timings(std::string_view out) {
  Timings t;
  for (const auto& line : util::split_lines(out)) {
    auto words = util::split_ws(line);
    // Skips lines the source itself may print, unless they too are two words ending in a number.
    if (words.size() != 2) continue;
    if (auto ms = read_float(words[1])) t[words[0]] = *ms;
  }
  return t;
}

}  // namespace detail

Timings profile_functions(const runtime::ProcessRunner& runner, const std::string& source,
                          const std::vector<std::string>& funcs, unsigned long n, int build_timeout_sec) {
  std::string out;
  {
    // The directory holds the binary and must outlive the run, so `out` is declared outside this
    // block and parsed after the cleanup.
    util::ScopedTempDir tmp("quorvane-prof-");
    build::Artifact art = build::compile_program(
        runner, detail::profile_driver(source, funcs, n), tmp.path() + "/prof",
        {.flags = {"-std=c++20", "-O2"}, .workdir = tmp.path(), .timeout_sec = build_timeout_sec});
    if (!art.build_ok) return {};
    runtime::RunOptions opts = runtime::cpu_bounded(PROFILE_TIMEOUT_SEC);
    opts.isolate = true;
    out = runner.run({art.binary_path}, opts).stdout;
  }
  return detail::parse_timings(out);
}

}  // namespace quorvane::adapters::cpp
