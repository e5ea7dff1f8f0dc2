// Building one C++ program text into an executable, behind a content-addressed executable cache, ccache and
// a fast linker. A failed build is data (an Artifact), never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// The default compiler driver.
inline constexpr std::string_view CXX = "clang++";
// The compiler driver that builds use: CXX when it is on the PATH, else g++ when that is (said once on
// standard error, since clang++ is the one asked for), else CXX, so that the failure to start it names it.
// Looked up once per process.
const std::string& default_cxx();

// Whether `flag` sets how floating-point code is computed ("-ffast-math", "-ffp-contract=off",
// "-fno-math-errno", "-frounding-math" and the like, their "-fno-" forms included).
bool fp_model_flag(std::string_view flag);

// The default dialect flag, for callers: the build never adds it itself.
inline constexpr std::string_view STD = "-std=c++20";

// The result of one build.
struct Artifact {
  std::string binary_path;  // always the requested output path, also when the build failed
  bool build_ok = false;
  // The last step's error output; empty on a cache hit. When the step ran out of time: which limit it met,
  // "the build used its 120 s of compiler CPU" (or "... its 600 s of wall time").
  std::string stderr;
  bool timed_out = false;  // the last step ran out of time: says nothing of the code
};

// The CPU seconds a compile or link step may use (the compiler or linker and every process it starts) unless
// its build says otherwise; its wall time is bounded at several times that.
inline constexpr int DEFAULT_BUILD_TIMEOUT_SEC = 120;

// The CPU bound of a step as a setting gives it, seconds: below 1, the default.
inline int build_timeout_of(long long seconds) {
  return seconds >= 1 ? static_cast<int>(seconds) : DEFAULT_BUILD_TIMEOUT_SEC;
}

// The arguments of compile_program after the source text and the output path.
struct BuildOptions {
  std::vector<std::string> flags;  // given to every compile and link command, in order
  std::string workdir;             // an existing directory; only the one-step path writes into it
  std::string cxx = default_cxx();
  std::vector<std::string> link_inputs = {};    // extra link inputs, placed after the code and before "-o"
  int timeout_sec = DEFAULT_BUILD_TIMEOUT_SEC;  // CPU bound of each compile and link step
};

// One build for compile_pair.
struct BuildRequest {
  std::string source_code;
  std::string out_path;
  std::vector<std::string> flags;
  std::string workdir;
  std::string cxx = default_cxx();
  std::vector<std::string> link_inputs = {};
  int timeout_sec = DEFAULT_BUILD_TIMEOUT_SEC;  // CPU bound of each compile and link step
};

// Builds `source_code` (a whole program) into `out_path` with the steps and probes run through `runner`, from
// the executable cache when the same compiler, flags, link inputs, text and headers were built before. Throws
// OSError when the compiler cannot be started or the cache root is unusable.
Artifact compile_program(const runtime::ProcessRunner& runner, const std::string& source_code,
                         const std::string& out_path, const BuildOptions& opts);
Artifact compile_program(const runtime::ProcessRunner& runner, const BuildRequest& req);

// Builds `a` and `b` side by side on two threads and returns their results in that order. Both builds have
// ended when it returns or throws; when both throw, `a`'s error is the one raised.
std::pair<Artifact, Artifact> compile_pair(const runtime::ProcessRunner& runner, const BuildRequest& a,
                                           const BuildRequest& b);

// The command words that prefix a compile: {"ccache"} when ccache is on the PATH, else none. Memoized.
std::vector<std::string> ccache_prefix();

// The probes below run through the runner given; their memos are the process's, whichever runner asked.

// {"-fuse-ld=<name>"} for the first of mold, lld, gold that links with `cxx`, else none. Memoized per driver
// (the 8 most recently used); a probe that throws stores nothing.
std::vector<std::string> fast_linker(const runtime::ProcessRunner& runner, const std::string& cxx);

// What identifies the compiler behind `cxx` in cache keys: its resolved path and its "--version" text, read
// once per process and driver. Throws OSError when the driver cannot be started.
std::string compiler_identity(const runtime::ProcessRunner& runner, const std::string& cxx);

// The standard error of `cxx` -E -x c++ -v - on empty input, which lists its include search; kept on disk
// under the driver's identity and the include-path variables, and asked again once a listed directory or
// its parent has changed; none when the driver fails or its report is unreadable. Throws OSError when the
// driver cannot be started.
std::optional<std::string> include_search_report(const runtime::ProcessRunner& runner,
                                                 const std::string& cxx);

// The compiler's own include directories (those it searches with no option given), absolute and normalised,
// from its "-v" report; read once per process and driver, none when the report lists none. Throws OSError
// when the driver cannot be started.
std::vector<std::string> builtin_include_dirs(const runtime::ProcessRunner& runner, const std::string& cxx);

// The dialect flag that spells out what `cxx` compiles C++ as when no "-std=" is given ("-std=gnu++14" for
// clang 14), raised to C++14 where the default is older, since the harness programs need C++14; read once
// per process and driver, none when the driver does not report it.
std::optional<std::string> default_dialect(const runtime::ProcessRunner& runner, const std::string& cxx);

// The year of the standard a "-std=" flag names (98 for "c++03" and older, 11, 14, 17, 20, 23), the draft
// spellings included ("c++1z" is 17, "gnu++2b" is 23); none when the flag names no C++ dialect.
std::optional<int> dialect_year(std::string_view std_flag);

// The dialects a single file with no build of its own is checked in, since nothing names its dialect: the
// default GNU dialect of `CXX` raised to at least gnu++17 ("-std=gnu++17" for clang 14 and g++ 12; the same
// when the compiler does not say), then strict C++20. The runs read single_file_builds; this is the dialect
// pair of its default compiler, public for the tests that build as a single file's check does.
std::vector<std::string> single_file_dialects(const runtime::ProcessRunner& runner);

// One build a check is made with: a compiler driver and its dialect flag.
struct CheckBuild {
  std::string cxx;
  std::string std_flag;
  std::string name() const { return cxx + " " + std_flag; }  // "g++ -std=gnu++17"
  bool operator==(const CheckBuild&) const = default;
};

// The default GNU dialect of `cxx` raised to at least gnu++17 ("-std=gnu++17" for clang 14 and g++ 12; the
// same when the compiler does not say).
std::string raised_gnu_dialect(const runtime::ProcessRunner& runner, const std::string& cxx);

// The C++ compilers a single file is checked with, since nothing names the user's: default_cxx() first,
// then the other of clang++ and g++ when it is on the PATH.
std::vector<std::string> single_file_compilers();

// The builds a single file is checked in: each of single_file_compilers() in its raised_gnu_dialect, then
// the first of them in strict C++20.
std::vector<CheckBuild> single_file_builds(const runtime::ProcessRunner& runner);

// The driver of this machine that builds as a database entry's compiler does, found on the PATH by the
// name the entry gives (its folder never counts: the database does not choose what runs): "g++-12",
// "clang++", "c++" as named when on the PATH; a C driver ("gcc-12", "clang", "cc") as its C++ one; else the
// family's own driver (g++ for a GCC name, clang++ for a clang one); default_cxx() for a name of neither
// family or when the family's driver is missing.
std::string entry_driver(const std::string& entry_compiler);

// The default dialect of a database entry's compiler, asked of its entry_driver, never of the program the
// entry names; default_cxx()'s answer when that driver gives none.
std::optional<std::string> entry_default_dialect(const runtime::ProcessRunner& runner,
                                                 const std::string& entry_compiler);

}  // namespace quorvane::adapters::cpp::build
