// Pieces of the sanitizer rung the tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/san_report.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"

namespace quorvane::adapters::performance::detail {

// The flags of the ASan/UBSan and of the ThreadSanitizer build of `program` with toolchain `tc`: its dialect
// flag, then the sanitizer's, then `extra` without its dialect. The ASan/UBSan build optimises around the
// source only where clang holds the source unoptimised (see harness::keeps_source_as_written) and no header
// is forced in ahead of the prelude; otherwise (an empty `program` included) it is built at -O0, as the
// ThreadSanitizer build always is.
std::vector<std::string> san_flags(const cpp::build::Toolchain& tc, std::string_view program,
                                   const std::vector<std::string>& extra);
std::vector<std::string> tsan_flags(const cpp::build::Toolchain& tc, std::string_view program,
                                    const std::vector<std::string>& extra);
// Whether the rewrite is also run on many threads at once: the analysis finds memory that concurrent calls
// of `func` in `var_src` may share (see analysis::shared_state_reason), or cannot read the function.
bool race_run_wanted(const std::string& var_src, const std::string& func,
                     const std::vector<std::string>& flags);
// The line of the user's file that a sanitizer report points at (its first location in a file with a C++
// source suffix, ".cpp:LINE:COL" and the like; the harness compiles the source under the file's own name
// and lines, its own code under a name without such a suffix), or none.
std::optional<int> source_line(std::string_view report);
// A failure of a sanitizer build's run in words: the sanitizer's kind of fault and where, or what the run
// did.
std::string failure_kind(const std::string& failure, const std::string& report);
// What the original's sanitizer build failed on, for the user: "the original has undefined behaviour on K
// of N inputs: signed integer overflow at line L"; empty when it passed everywhere.
std::string original_words(const CheckRun& original, int total);

}  // namespace quorvane::adapters::performance::detail
