// The coverage rule of the differential test: the rewrite's check program built once more with clang's
// source-based coverage and run on the check inputs; on the lines the rewrite adds or changes, every piece of
// code must have run and every branch gone both ways. Code the inputs never reach is code they never
// compared.
#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/verify.hpp"
#include "adapters/language/cpp/analysis/decision_forms.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "engine/records.hpp"
#include "util/json_text.hpp"

namespace quorvane::adapters::performance {

// Added to the pair build's flags for the coverage build.
inline constexpr std::array<std::string_view, 2> COVERAGE_FLAGS = {"-fprofile-instr-generate",
                                                                   "-fcoverage-mapping"};
// The coverage build's file name in the decision's work directory; its profiles go to a folder beside it.
inline constexpr std::string_view COVERAGE_NAME = "var_cov";

// The lines of `after` (1-based, increasing) that the line diff from `before` adds or changes.
std::vector<int> changed_lines(std::string_view before, std::string_view after);

// Where a harness program's source begins: the mark, then the line directive that names the file.
inline constexpr std::string_view SOURCE_MARK = "\nQUORVANE_SOURCE_BEGIN\n#line 1 \"";

// The line of `program` (a harness program, 1-based) that holds line 1 of its source; none when it has no
// such mark.
std::optional<int> source_first_line(std::string_view program);

// What the coverage export says of the rewrite's new code.
struct CoverageFacts {
  const util::Json* exported = nullptr;  // llvm-cov export -format=text of the coverage build
  std::string_view program;              // the program built, whose lines the export counts
  std::vector<std::string> file_names;   // the names (last path part) the export may give the program's file
  std::vector<int> changed;              // the rewrite's changed lines, as changed_lines gives them
  std::string_view original;             // the source before the rewrite, whose own conditions are not judged
  // The compiler's reading of which conditions the rewrite kept of the original; where it places none, or
  // there is none, the original's text is searched for the condition's.
  const cpp::analysis::KeptDecisions* kept = nullptr;
};

// Why the check inputs do not prove the changed lines, naming the first such line in the rewrite's own
// numbering ("the inputs never take the branch at line 12 of the rewrite: not proven"); none when every
// piece of code on them ran and every branch on them went both ways, but for a condition the original
// holds too, whose branch is the original's.
std::optional<std::string> coverage_gap(const CoverageFacts& facts);

// One coverage judgement: the coverage build at `binary` (of `program`, the rewrite's check program) run on
// the check input `lines`, its profiles kept under `wd`.
struct CoverageRun {
  std::string binary;
  std::string program;
  std::vector<std::string> file_names;
  std::vector<std::string> lines;
  std::vector<int> changed;
  std::string wd;
  std::string original;                    // the source before the rewrite
  std::string rewrite{};                   // the rewrite's source, whose lines `changed` numbers
  std::vector<std::string> parse_flags{};  // how the target's sources are parsed
  std::stop_token stop{};                  // the run is no longer wanted
};

// Its outcome: an empty marker when the new code is covered; else the witness's marker and its words.
struct CoverageOutcome {
  std::string marker;
  std::string words;
};

// Runs `run` and judges it. The coverage tools are those of the installed clang (llvm-profdata-14 and
// llvm-cov-14, or unversioned); without them nothing is proven. The program and the tools run through
// `runner`.
CoverageOutcome judge_coverage(const runtime::ProcessRunner& runner, const CoverageRun& run);

// Builds `program` (the rewrite's check program, with_decision_runtime applied) with the pair build's flags
// and COVERAGE_FLAGS into `wd`/COVERAGE_NAME, through the builders in force under `setup`.
cpp::build::Artifact build_for_coverage(const RunSetup& setup, const engine::VerifyCtx* ctx,
                                        const std::string& wd, const std::string& program);

// The names (last path part) a coverage export may give the file of `program` built by build_for_coverage.
std::vector<std::string> coverage_file_names(const std::string& program);

}  // namespace quorvane::adapters::performance
