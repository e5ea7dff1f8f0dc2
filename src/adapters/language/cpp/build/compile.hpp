// Building one C++ program text into an executable, behind a content-addressed executable cache, ccache and
// a fast linker. A failed build is data (an Artifact), never an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::adapters::cpp::build {

// The default compiler driver.
inline constexpr std::string_view CXX = "clang++";
// The default dialect flag, for callers: the build never adds it itself.
inline constexpr std::string_view STD = "-std=c++20";

// The result of one build.
struct Artifact {
  std::string binary_path;  // always the requested output path, also when the build failed
  bool build_ok = false;
  std::string stderr;  // the last step's error output; "timeout" when it ran out of time; empty on a cache hit
};

// The arguments of compile_program after the source text and the output path.
struct BuildOptions {
  std::vector<std::string> flags;  // given to every compile and link command, in order
  std::string workdir;             // an existing directory; only the one-step path writes into it
  std::string cxx = std::string(CXX);
  std::vector<std::string> link_inputs = {};  // extra link inputs, placed after the code and before "-o"
};

// One build for compile_pair.
struct BuildRequest {
  std::string source_code;
  std::string out_path;
  std::vector<std::string> flags;
  std::string workdir;
  std::string cxx = std::string(CXX);
  std::vector<std::string> link_inputs = {};
};

// Builds `source_code` (a whole program) into `out_path`, from the executable cache when the same compiler,
// flags, link inputs, text and headers were built before. Throws OSError when the compiler cannot be started
// or the cache root is unusable.
Artifact compile_program(const std::string& source_code, const std::string& out_path, const BuildOptions& opts);
Artifact compile_program(const BuildRequest& req);

// Builds `a` and `b` side by side on two threads and returns their results in that order. Both builds have ended
// when it returns or throws; when both throw, `a`'s error is the one raised.
std::pair<Artifact, Artifact> compile_pair(const BuildRequest& a, const BuildRequest& b);

// The command words that prefix a compile: {"ccache"} when ccache is on the PATH, else none. Memoized.
std::vector<std::string> ccache_prefix();

// {"-fuse-ld=<name>"} for the first of mold, lld, gold that links with `cxx`, else none. Memoized per driver
// (the 8 most recently used); a probe that throws stores nothing.
std::vector<std::string> fast_linker(const std::string& cxx);

// What identifies the compiler behind `cxx` in cache keys: its resolved path and its "--version" text, read
// once per process and driver. Throws OSError when the driver cannot be started.
std::string compiler_identity(const std::string& cxx);

// A store of build outputs named by a content key, each entry remembering the non-system headers its build read
// (with their digests) so that editing a header makes the entry a miss. Shared by threads and processes
// without a lock: entries are written under unique temporary names and published by rename.
class DepCache {
 public:
  // `dir` is an existing cache folder; entries are "<key>.<headers digest><ext>", manifests "<key>.deps".
  DepCache(std::string dir, std::string ext);

  // The entry for `key` whose recorded headers all still have their recorded contents; none otherwise.
  std::optional<std::string> lookup(const std::string& key) const;

  // A fresh temporary path in the cache folder for a tool to write the output of `key` to.
  std::string tmp_path(const std::string& key) const;

  // Publishes `built` (a finished file) under `key` with the headers named by the make-style `depfile`
  // (its first prerequisite, the main source, is covered by the key and left out). `move` renames `built` into the cache (it must be a
  // temporary of this cache), otherwise it is copied with its permissions and times. Returns the entry's path,
  // or none when any step fails (the depfile unreadable, a header edited while the build ran, an I/O error):
  // nothing partial is ever visible.
  std::optional<std::string> store(const std::string& key, const std::string& built, const std::string& depfile,
                                   std::filesystem::file_time_type build_start, bool move) const;

 private:
  std::string dir_;
  std::string ext_;
};

namespace detail {

// The uncached build.
Artifact build_program(const std::string& source_code, const std::string& out_path,
                       const std::vector<std::string>& flags, const std::string& workdir, const std::string& cxx,
                       const std::vector<std::string>& link_inputs);

// The executable cache key: SHA-1 over the driver, its identity, the flags and link inputs (NUL-separated),
// a NUL and the source text.
std::string exe_key(const std::string& cxx, const std::vector<std::string>& flags,
                    const std::vector<std::string>& link_inputs, const std::string& source_code);

// Makes the cache entry `cached` available at `out_path`: a hard link, or a copy when linking fails.
void exe_place(const std::string& cached, const std::string& out_path);

// The prerequisites of a make-style dependency file, in order (the targets left out).
std::vector<std::string> parse_depfile(std::string_view text);

// Writes `data` to `path` through a temporary sibling created exclusively and renamed into place, unless a file
// of that name already exists. Throws OSError on failure.
void write_once(const std::string& path, std::string_view data);

// Test hooks: forget the memoized ccache answer, fast-linker probes and compiler identities.
void reset_ccache();
void reset_fast_linker();
void reset_compiler_identity();
// Benchmark hook: records `flags` as the fast-linker answer for `cxx` without probing.
void set_fast_linker(const std::string& cxx, std::vector<std::string> flags);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::build
