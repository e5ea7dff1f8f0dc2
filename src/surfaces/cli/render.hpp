// Output of finished runs: the human and JSON reports of a single-file run and of a codebase run, the colour
// switch and the small text helpers every renderer shares, and the exit codes. Renderers decide nothing and
// write only to the stream they are given.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/codebase.hpp"
#include "engine/records.hpp"
#include "surfaces/help.hpp"

namespace quorvane::surfaces::cli {

// Rejections of candidates that never became a variant; the human reports hide them, JSON and exit codes do
// not.
inline constexpr std::array<std::string_view, 2> INTERNAL_REASONS{"precondition_failed", "mutation_failed"};
// Shown in place of the diff of a file whose path holds a control character.
inline constexpr std::string_view NO_DIFF_NOTE =
    "no diff shown: the file's path holds a control character, which would corrupt the diff's headers";
bool is_internal_reason(std::string_view reason) noexcept;

// The row of a unit in a language no adapter handles: "not handled: C units are not examined" for a C file,
// the suffix in place of "C" for another language.
std::string not_handled_words(std::string_view file);

// A C source by its suffix, ".c" (".C" names C++).
bool is_c_source(std::string_view file);

// The colour switch of results and messages, one for the process. It starts from the process's own
// decision (terminal, NO_COLOR, TERM); the command run sets it once, before the engine runs.
void set_color(help::Color color) noexcept;
help::Color color() noexcept;

// `text` in the SGR colour `code` with a full reset when colour is on; unchanged when it is off.
std::string col(std::string_view text, std::string_view code);

// A p50 change in words, `d` positive when faster: "26.1% faster" (green), "26.1% slower" (red), or "n/a"
// for none or zero.
std::string speed(std::optional<double> d);

// Every line of `text` (trailing line feeds removed first) prefixed with `pad`, joined by line feeds.
std::string indent(std::string_view text, std::string_view pad = "    ");

// A unified diff coloured line by line: headers bold, additions green, removals red, hunks cyan.
std::string diff(std::string_view text);

struct HumanOptions {
  bool quiet = false;              // only accepted changes and their diffs
  bool show_diff = false;          // the full diff of each accepted change
  bool applying = false;           // --apply without --dry-run
  bool no_free_functions = false;  // the file defines no free function, so nothing was examined
  // For an empty report: the free functions of the file and how many of them were skipped; none when not
  // known.
  std::optional<std::size_t> functions_examined{};
  std::size_t functions_skipped = 0;
};

// The human report of a single-file run's verdicts.
void render_human(std::ostream& out, const std::vector<engine::Verdict>& verdicts,
                  const HumanOptions& opts = {});

// The human report of a single-file run: its verdicts, then (unless quiet) the skipped functions and their
// breakdown as a codebase report shows them for a unit. An empty report of a file without free functions says
// so, naming the row's file; a file no adapter handles gets the codebase report's not-handled line.
void render_file(std::ostream& out, const api::CodebaseRow& row, const HumanOptions& opts = {});

// A single-file run's verdicts in file order, then one element per skipped function, shaped as a verdict
// with reason "skipped_unverifiable", the skip's reason as "detail" and its "stage".
void render_file_json(std::ostream& out, const api::CodebaseRow& row);

enum class Accepted { no, yes };

// The `--fail-on` remapping: "any" gives 1 when something was accepted; every other policy gives 0.
int fail_on_exit(std::string_view policy, Accepted accepted);

struct CodebaseOptions {
  bool show_diff = false;
  std::optional<std::string> base{};  // the directory paths are shown relative to; the current one when none
};

// The human report of a codebase run.
void render_codebase(std::ostream& out, const std::vector<api::CodebaseRow>& rows,
                     const CodebaseOptions& opts = {});

// Every row as one indented, pure-ASCII JSON array and a line feed.
void render_codebase_json(std::ostream& out, const std::vector<api::CodebaseRow>& rows);

// Whether some verdict of some row is accepted.
Accepted any_accepted(const std::vector<api::CodebaseRow>& rows);

// 0 when something was accepted; otherwise 2 when a unit failed, 3 when verdicts exist, else 1.
int codebase_exit(const std::vector<api::CodebaseRow>& rows);

// The ledger's counts (Engine::report) as a table for people: the decisions by kind, then the accepted ones
// by transform, most first.
std::string report_text(const nlohmann::ordered_json& report);

// The `--fail-on` code of a codebase run; a failed unit with nothing accepted keeps 2.
int codebase_fail_on_exit(std::string_view policy, const std::vector<api::CodebaseRow>& rows);

}  // namespace quorvane::surfaces::cli
