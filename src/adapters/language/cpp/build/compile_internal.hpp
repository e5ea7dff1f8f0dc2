// The steps of compile_program, shared with its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build::detail {

// Where build_program() writes the text it compiles: a path named by the text when ccache builds it, else
// one beside the output in `workdir`.
std::string program_source(const std::string& source_code, const std::string& out_path,
                           const std::string& workdir, bool through_ccache);

// The uncached build, each step through `runner` within `timeout_sec` of CPU. The output path (and the object
// beside it) is removed first, so that no tool writes through a hard link into a cache entry. `head` (the
// head_include() flags, or none) leads the compile; a compile that fails with it is done again without.
Artifact build_program(const runtime::ProcessRunner& runner, const std::string& source_code,
                       const std::string& out_path, const std::vector<std::string>& flags,
                       const std::vector<std::string>& head, const std::string& workdir,
                       const std::string& cxx, const std::vector<std::string>& link_inputs, int timeout_sec);

// The executable cache key: SHA-1 over the driver, its identity, the flags and link inputs (NUL-separated),
// a NUL and the source text.
std::string exe_key(const runtime::ProcessRunner& runner, const std::string& cxx,
                    const std::vector<std::string>& flags, const std::vector<std::string>& link_inputs,
                    const std::string& source_code);

// Makes the cache entry `cached` available at `out_path`: a hard link, or a copy when linking fails.
void exe_place(const std::string& cached, const std::string& out_path);

// What a compile or link step sets over the inherited environment: ccache's directory under the cache root
// unless CCACHE_DIR is set, and TMPDIR at `workdir` (when given) for the compiler's temporaries.
std::vector<std::string> build_environment(const std::string& workdir);

// The Artifact of a step that did not succeed: its error output, or, when it ran out of time, which limit it
// met, marked timed_out.
Artifact failed_step(const std::string& out_path, const runtime::RunResult& r,
                     const runtime::RunOptions& opts);

// Writes `data` to `path` through a temporary sibling created exclusively and renamed into place, unless a
// file of that name already exists. Throws OSError on failure.
void write_once(const std::string& path, std::string_view data);

// The include directories listed between "#include <...> search starts here:" and "End of search list." in a
// compiler's "-v" report, normalised lexically.
std::vector<std::string> parse_search_list(std::string_view report);

// The dialect flag for a compiler's predefined macros ("-dM" output): "-std=" then "gnu++" or, where
// __STRICT_ANSI__ is defined, "c++", then the year of __cplusplus (C++14 at the least); none without it.
std::optional<std::string> dialect_from_macros(std::string_view macros);

}  // namespace quorvane::adapters::cpp::build::detail
