// The decision rule of the differential test: every comparison the rewrite adds must go both ways on the
// check inputs, also where no branch follows it (a comparison used as a number, a mask, an index) and where
// a listed library function makes it on the rewrite's operands (std::min, checked access, string
// comparisons). The coverage build traces the operands of each comparison (clang's trace-cmp); a runtime
// appended to the program records, per call site, how they related; the sites are attributed to the
// rewrite's lines through their debug locations, inlined frames included.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/decision_forms.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

// Added to the coverage build: the traced comparisons, the line tables that place them, and no vector code,
// whose comparisons go untraced.
inline constexpr std::array<std::string_view, 4> DECISION_FLAGS = {
    "-fsanitize-coverage=inline-8bit-counters,trace-cmp", "-gline-tables-only", "-fno-vectorize",
    "-fno-slp-vectorize"};

// The folder the runtime writes its records into, one file per process.
inline constexpr std::string_view DECISIONS_ENV = "QUORVANE_DECISIONS";

// How the operands of one site related, as the runtime records it.
namespace relation {
inline constexpr unsigned EQ = 1;      // equal
inline constexpr unsigned SLT = 2;     // less, read as signed
inline constexpr unsigned SGT = 4;     // greater, read as signed
inline constexpr unsigned ULT = 8;     // less, read as unsigned
inline constexpr unsigned UGT = 16;    // greater, read as unsigned
inline constexpr unsigned NE = 32;     // a switch's value that is not this case
inline constexpr unsigned CONST = 64;  // one operand is a constant
// That constant is 0 or all ones: an order test against it is a signed one, or became an equality.
inline constexpr unsigned SIGNED_ONLY = 128;
inline constexpr unsigned SWITCH = 256;  // a case of a switch
inline constexpr unsigned FLAG = 512;    // an overflow check's outcome: EQ true, NE false
}  // namespace relation

// `s` without its blanks.
std::string without_blanks(std::string_view s);

// Whether `text` holds `expr` (both without blanks) as a whole expression, not inside a longer name or
// number: what the original holds is the original's.
bool holds_expression(std::string_view text, std::string_view expr);

// `program` (a harness program) with the recording runtime appended and, ahead of its source, the hooks
// that hand the overflow checks and the byte comparisons to it. The coverage build compiles this text.
std::string with_decision_runtime(const std::string& program);

// The records under `dir`: site (program address, and for a switch its case above bit 48) to relations;
// none when the folder holds no record file (the run wrote none).
std::optional<std::map<std::uint64_t, unsigned>> read_decisions(const std::string& dir);

// One frame of a symbolized site.
struct Frame {
  std::string function;
  std::string file;
  int line = 0, col = 0;
};

// llvm-symbolizer's LLVM-style output, functions short and inlined frames listed, innermost first: one list
// of frames per address, in order.
std::vector<std::vector<Frame>> parse_symbolized(std::string_view text);

// What the decision rule reads.
struct DecisionFacts {
  std::vector<std::pair<unsigned, std::vector<Frame>>> sites;  // relations and frames of each site
  std::string source_name;  // last path part of the name the rewrite's lines are compiled under
  std::vector<std::string_view> rewrite_lines;  // the rewrite's source, line by line
  std::string_view original;                    // the source before the rewrite
  // The compiler's reading of which decisions the rewrite kept of the original; where it places none, or
  // there is none, the original's text is searched for the decision's.
  const cpp::analysis::KeptDecisions* kept = nullptr;
  std::vector<int> changed;  // the rewrite's changed lines
  // A library header's text, by path; none when unreadable.
  std::function<std::optional<std::string>(const std::string&)> header;
};

// The first decision of a changed line the inputs did not make go both ways, in words ("the inputs never
// make 'x * 0x9E3779B1u == 0x2545F491u' true at line 7 of the rewrite: not proven"); none when every one
// did. A decision the original has, read as the compiler reads both, is the original's.
std::optional<std::string> decision_gap(const DecisionFacts& facts);

// Reads the records of a coverage run of `binary` (built from `program`) under `dir`, symbolizes the sites
// that did not go every way, and judges them: decision_gap's words, or words of why the sites could not be
// read. Runs through `runner`.
std::optional<std::string> judge_decisions(const runtime::ProcessRunner& runner, const std::string& binary,
                                           const std::string& program, const std::string& dir,
                                           std::string_view original, const std::vector<int>& changed,
                                           const cpp::analysis::KeptDecisions* kept = nullptr);

}  // namespace quorvane::adapters::performance
