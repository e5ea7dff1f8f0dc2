// The command line of the quorvane program as one declarative table: sub-commands, the option groups that
// analyze and optimize share, the few options of the other sub-commands. The table alone drives parsing, the
// help pages, the invocation forms and the common-options cheat-sheet.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "surfaces/help.hpp"

namespace quorvane::surfaces::cli {

// How a parse ended without a result: a usage error (status 2, text on `err`), or help or the version
// (status 0, text on `out`). Thrown instead of ending the process so that the daemon can intercept it; it
// is not a std::exception on purpose, so a generic handler cannot swallow it.
struct ParseExit {
  int status = 0;
  std::string out{};
  std::string err{};
};

// The destinations of one parse. Nothing has a default: a value the user did not type stays none and a switch
// false, so that the layered configuration decides; a destination of another sub-command stays unset too.
struct ParsedArgs {
  std::string cmd{};  // "analyze", "optimize", "report", "demo", "init" or "serve"

  // target selection
  std::optional<std::string> path{};
  std::optional<std::string> compile_commands{};
  bool all = false;
  // verification policy
  std::optional<int> min_rung{};
  bool fast = false;
  bool offline = false;
  std::optional<std::string> model{};  // the proposer kind; for init, a local model tag
  // apply (optimize only)
  bool apply = false;
  bool dry_run = false;
  bool backup = false;
  bool force = false;
  std::optional<std::string> export_{};  // --export
  std::optional<std::string> apply_from{};
  std::optional<std::string> emit_patches{};
  // selection & tuning
  std::optional<std::string> transforms{};
  bool list_transforms = false;
  std::optional<double> min_speedup{};
  std::optional<std::string> changed{};  // "" for the working tree against HEAD
  std::optional<int> jobs{};
  std::optional<int> reps{};
  std::optional<int> reps_min{};
  bool no_adaptive = false;
  std::optional<double> fp_tolerance{};
  std::optional<int> fuzz_inputs{};
  std::optional<int> seed{};
  std::optional<std::string> objectives{};
  std::optional<std::vector<std::string>> config{};  // in command-line order
  bool verify_setup = false;
  // output & execution
  bool diff = false;
  bool json = false;
  std::optional<std::string> fail_on{};
  bool quiet = false;
  bool no_color = false;
  bool no_daemon = false;
  std::optional<std::string> config_file{};
  std::optional<std::string> profile{};
  std::optional<std::string> test_command{};
  std::optional<std::string> test_dir{};
  std::optional<int> test_timeout_sec{};
  std::optional<std::string> bench_command{};
  std::optional<std::string> bench_dir{};
  std::optional<int> bench_runs{};
  std::optional<std::string> build_command{};
  std::optional<std::string> ctest_dir{};
  bool metamorphic = false;
  bool no_sandbox = false;
  std::optional<int> sandbox_mem{};
  std::optional<std::string> budget{};
  std::optional<std::string> budget_per_hotspot{};
  std::optional<std::string> llm_model{};
  std::optional<std::string> llm_base_url{};
  std::optional<int> candidates{};
  bool refine = false;
  bool no_cache = false;
  std::optional<std::string> quorvane_token{};
  std::optional<std::string> hosted_url{};
  // demo, init, serve
  bool keep = false;
  bool pull = false;
  bool install_ollama = false;
  bool global_ = false;
  bool stop = false;
};

// An option's text when it holds a non-empty one, else nullptr: an empty text counts as not given.
inline const std::string* given(const std::optional<std::string>& v) {
  return v && !v->empty() ? &*v : nullptr;
}

// How an option takes its argument.
enum class Kind {
  flag,            // a switch: true when given, takes no argument
  value,           // exactly one argument; a later occurrence replaces an earlier one
  integer,         // as value, converted to int
  floating,        // as value, converted to double
  choice,          // as value, one of `choices`
  optional_value,  // takes the next argument unless there is none or it begins with a dash; else ""
  repeated,        // each occurrence appends its argument
  positional,      // at most one positional argument
  help,            // -h/--help
  version,         // -V/--version
};

// Which parsers declare an option.
// `shared`: analyze and optimize; `reading`: those and report.
enum class Scope { top, shared, reading, optimize, demo, init, serve };

// The member a parse fills.
using Field = std::variant<std::monostate, bool ParsedArgs::*, std::optional<std::string> ParsedArgs::*,
                           std::optional<int> ParsedArgs::*, std::optional<double> ParsedArgs::*,
                           std::optional<std::vector<std::string>> ParsedArgs::*>;

struct Dest {
  std::string_view name{};
  Field field{};
};

// How an option sets its setting of the configuration.
enum class Sets {
  none,   // it sets no setting, or the configuration builder applies it by hand
  value,  // a number given, an explicit 0 included
  text,   // a text that is not empty, so "" leaves what the files set
  list,   // a comma-separated text that is not empty: pieces trimmed, empty pieces dropped
  on,     // a switch that sets its setting to true
  off,    // a switch that sets its setting to false
};

// The setting of engine::Config an option sets: its key in the field table, the ranges and the files.
struct Setting {
  std::string_view key{};
  Sets how = Sets::none;
};

// One declared option or positional. `group` is the title of the section it is listed under; `help` writes a
// literal percent sign as "%%".
struct OptionSpec {
  std::string_view group{};
  std::array<std::string_view, 2>
      flags{};  // in declared order; the second may be empty; none for a positional
  Dest dest{};
  Kind kind = Kind::flag;
  std::string_view placeholder{};
  std::string_view help{};
  std::span<const std::string_view> choices{};
  Scope scope = Scope::shared;
  Setting setting{};

  // This row, setting `key` in the way its kind implies (a number, a text, a switch on) unless `how` says
  // otherwise.
  constexpr OptionSpec sets(std::string_view key, Sets how = Sets::none) const {
    OptionSpec out = *this;
    if (how == Sets::none)
      how = kind == Kind::flag                                  ? Sets::on
            : (kind == Kind::integer || kind == Kind::floating) ? Sets::value
                                                                : Sets::text;
    out.setting = Setting{key, how};
    return out;
  }
};

// One sub-command: its word, its summary (also the opening of its page), usage text, and the deck member that
// holds its epilog (none for no epilog).
struct CommandSpec {
  std::string_view name{};
  std::string_view summary{};
  std::string_view usage{};
  std::string help::Deck::*epilog = nullptr;
};

// The whole option table, in declaration order (top-level switches, the shared groups, then the options of
// demo, init and serve).
std::span<const OptionSpec> option_table();
// The six sub-commands in their order: the table the help pages are held against in the tests (the parser
// reads it directly).
std::span<const CommandSpec> command_table();

// The program's version text.
std::string_view version();

// The invocation form of an option: "<path>", "--apply", "-h, --help", "-p, --compile-commands DB".
std::string flag_spec(const OptionSpec& spec);

// The Markdown flag reference: every command with its usage and options (value, stated default, help).
std::string flag_reference();

// The common-options cheat-sheet of the optimize parser, styled by `deck`; no trailing line feed.
std::string cheatsheet(const help::Deck& deck);

// A parser over the table. Building one computes its cheat-sheet and so loads the help deck.
class Parser {
 public:
  explicit Parser(const help::Deck& deck);

  // Parses `args` (without the program name). Throws ParseExit for a usage error, help or the version.
  ParsedArgs parse(std::span<const std::string> args) const;

  // The help page of a sub-command, or of the top level for an empty `command`; ends with one line feed.
  std::string help_page(std::string_view command) const;

  // The usage block of a sub-command's page (or the top level's): heading, lines, a blank line.
  std::string usage_block(std::string_view command) const;

 private:
  const help::Deck* deck_;
  std::string cheatsheet_;
};

// A new parser over the process's help deck.
Parser parser();

}  // namespace quorvane::surfaces::cli
