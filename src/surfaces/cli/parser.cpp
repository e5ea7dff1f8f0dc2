/*
 * Turns command-line words into a ParsedArgs and renders the help pages, the cheat sheet and the
 * Markdown flag reference from the same static tables of options and commands. Parsing reads
 * top-level options up to the command word, then matches the remaining words against the rows
 * which that command declares and stores each value through the row's member pointer. A help or
 * version request, or an error, leaves by throwing a ParseExit that holds the exit status and the
 * text, so nothing here writes to a stream or ends the process. A new row in the table therefore
 * reaches parsing, help and reference together.
 */
#include "surfaces/cli/parser.hpp"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <type_traits>

#include "api/registry.hpp"
#include "engine/config.hpp"
#include "surfaces/cli/parser_internal.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

using A = ParsedArgs;

// The group titles are printed as headings and compared by value to sort options into sections.
// OPTIONS has a special part: groups_of puts it first, the cheat sheet leaves it out, and the main
// help page lists the commands right after it.
constexpr std::string_view TARGET = "target selection";
constexpr std::string_view POLICY = "verification policy";
constexpr std::string_view APPLY = "apply";
constexpr std::string_view TUNING = "selection & tuning";
constexpr std::string_view OUTPUT = "output & execution";
constexpr std::string_view OPTIONS = "options";

constexpr std::string_view HELP_TEXT = "show this help message and exit";
// store() refuses any other word for --fail-on, and both its error message and the reference table
// list the words in this order.
constexpr std::array<std::string_view, 2> FAIL_ON_CHOICES{"none", "any"};

// Builds one row of TABLE. An option with a single spelling passes "" as f2, and the positional
// passes "" for both. The list of choices stays empty, which is why --fail-on is written out as a
// full OptionSpec instead.
constexpr OptionSpec opt(std::string_view group, std::string_view f1, std::string_view f2, Dest dest,
                         Kind kind, std::string_view placeholder, std::string_view help,
                         Scope scope = Scope::shared) {
  return OptionSpec{.group = group,
                    .flags = {f1, f2},
                    .dest = dest,
                    .kind = kind,
                    .placeholder = placeholder,
                    .help = help,
                    .choices = {},
                    .scope = scope};
}

// The shared groups in their order; "apply" is declared for optimize only.
constexpr std::array TABLE{
    opt(OPTIONS, "-V", "--version", {"version", {}}, Kind::version, "",
        "show program's version number and exit", Scope::top),
    opt(OPTIONS, "--list-transforms", "", {"list_transforms", &A::list_transforms}, Kind::flag, "",
        "list the available transforms and exit", Scope::top),

    opt(TARGET, "", "", {"path", &A::path}, Kind::positional, "",
        "a source file (single-file mode); omit with --all"),
    opt(TARGET, "-p", "--compile-commands", {"compile_commands", &A::compile_commands}, Kind::value, "DB",
        "compile_commands.json, or a build dir containing one \u2014 the compilation database (canonical "
        "source "
        "of flags)"),
    opt(TARGET, "--all", "", {"all", &A::all}, Kind::flag, "",
        "optimize every translation unit in the database (requires -p)"),

    opt(POLICY, "--min-rung", "", {"min_rung", &A::min_rung}, Kind::integer, "N",
        "correctness rung required to accept (default 3 = sanitizers)")
        .sets("min_rung"),
    opt(POLICY, "--fast", "", {"fast", &A::fast}, Kind::flag, "",
        "skip the Rung-3 sanitizer for speed (UNSOUND \u2014 verdict is labeled)"),
    opt(POLICY, "--offline", "", {"offline", &A::offline}, Kind::flag, "",
        "use the deterministic rule proposer (no model / API)"),
    opt(POLICY, "--model", "", {"model", &A::model}, Kind::value, "NAME",
        "proposer model (frontier | local | rules)")
        .sets("model"),

    opt(APPLY, "--apply", "", {"apply", &A::apply}, Kind::flag, "", "write accepted, sound changes to source",
        Scope::optimize),
    opt(APPLY, "--dry-run", "", {"dry_run", &A::dry_run}, Kind::flag, "",
        "preview only \u2014 never write (the default)", Scope::optimize),
    opt(APPLY, "--backup", "", {"backup", &A::backup}, Kind::flag, "", "save <file>.bak before overwriting",
        Scope::optimize),
    opt(APPLY, "--force", "", {"force", &A::force}, Kind::flag, "", "apply even an unsound (--fast) result",
        Scope::optimize),
    opt(APPLY, "--export", "", {"export", &A::export_}, Kind::value, "FILE",
        "write accepted diffs to FILE instead of applying", Scope::optimize),
    opt(APPLY, "--apply-from", "", {"apply_from", &A::apply_from}, Kind::value, "FILE",
        "apply a diff set written by --export (uses `patch`)", Scope::optimize),
    opt(APPLY, "--emit-patches", "", {"emit_patches", &A::emit_patches}, Kind::value, "DIR",
        "write a ranked, git-apply-able patch series + REPORT.md to DIR", Scope::optimize),

    opt(TUNING, "--transforms", "", {"transforms", &A::transforms}, Kind::value, "GLOB",
        "only run transforms matching GLOB (comma-separated globs)")
        .sets("transforms", Sets::list),
    opt(TUNING, "--list-transforms", "", {"list_transforms", &A::list_transforms}, Kind::flag, "",
        "list the available transforms and exit"),
    opt(TUNING, "--min-speedup", "", {"min_speedup", &A::min_speedup}, Kind::floating, "PCT",
        "reject gains below PCT%% (default 2)")
        .sets("min_speedup_pct"),
    opt(TUNING, "--changed", "", {"changed", &A::changed}, Kind::optional_value, "REF",
        "codebase mode: only verify TUs git changed vs REF (default: working tree)"),
    opt(TUNING, "--jobs", "-j", {"jobs", &A::jobs}, Kind::integer, "N",
        "codebase mode: process N translation units in parallel (default 1)"),
    opt(TUNING, "--reps", "", {"reps", &A::reps}, Kind::integer, "N",
        "benchmark repetitions: the most the paired speed test measures before it decides")
        .sets("reps"),
    opt(TUNING, "--reps-min", "", {"reps_min", &A::reps_min}, Kind::integer, "N",
        "adaptive floor \u2014 the repetitions of the test's first look; more follow only while the result "
        "is undecided (default 5)")
        .sets("reps_min"),
    opt(TUNING, "--no-adaptive", "", {"no_adaptive", &A::no_adaptive}, Kind::flag, "",
        "always run the full --reps (one look, no early stop when the result is clear)")
        .sets("adaptive", Sets::off),
    opt(TUNING, "--fp-tolerance", "", {"fp_tolerance", &A::fp_tolerance}, Kind::floating, "REL",
        "accept FP output within this relative tolerance (default 0 = exact)")
        .sets("fp_tolerance"),
    opt(TUNING, "--fuzz", "", {"fuzz_inputs", &A::fuzz_inputs}, Kind::integer, "N",
        "seeded fuzzed correctness inputs beyond the fixed edge cases (default 1000)")
        .sets("fuzz_inputs"),
    opt(TUNING, "--seed", "", {"seed", &A::seed}, Kind::integer, "N",
        "PRNG seed for fuzzed inputs \u2014 deterministic, reproducible verdicts (default 0)")
        .sets("seed"),
    opt(TUNING, "--objectives", "", {"objectives", &A::objectives}, Kind::value, "LIST",
        "comma-separated Pareto objectives to gate on (e.g. p50,p99,peak_memory)")
        .sets("objectives", Sets::list),
    opt(TUNING, "--config", "", {"config", &A::config}, Kind::repeated, "KEY=VAL",
        "inline config override (repeatable; build_timeout_sec=SEC is the compiler CPU each build step may "
        "use, 120 unless set)"),
    opt(TUNING, "--verify-setup", "", {"verify_setup", &A::verify_setup}, Kind::flag, "",
        "check the toolchain (clang, sanitizers, ccache, linker) and exit"),

    opt(OUTPUT, "--diff", "", {"diff", &A::diff}, Kind::flag, "",
        "print the full unified diff of each accepted change"),
    opt(OUTPUT, "--json", "", {"json", &A::json}, Kind::flag, "", "machine-readable output", Scope::reading),
    OptionSpec{.group = OUTPUT,
               .flags = {"--fail-on", ""},
               .dest = {"fail_on", &A::fail_on},
               .kind = Kind::choice,
               .placeholder = "WHAT",
               .help =
                   "CI gate: force the exit code \u2014 none (always 0; findings are advisory) | any (exit "
                   "1 if a verified optimization was found). Omit for the default codes (0=found, 1=none, "
                   "3=all-rejected)",
               .choices = FAIL_ON_CHOICES,
               .scope = Scope::shared},
    opt(OUTPUT, "--quiet", "-q", {"quiet", &A::quiet}, Kind::flag, "",
        "only print accepted changes (and their diffs)"),
    opt(OUTPUT, "--no-color", "", {"no_color", &A::no_color}, Kind::flag, "", "disable colored output"),
    opt(OUTPUT, "--no-daemon", "", {"no_daemon", &A::no_daemon}, Kind::flag, "",
        "run in-process even if a quorvane daemon is available"),
    opt(OUTPUT, "--config-file", "", {"config_file", &A::config_file}, Kind::value, "FILE",
        "project config (default .quorvane.toml)"),
    opt(OUTPUT, "--profile", "", {"profile", &A::profile}, Kind::value, "FILE",
        "real profile (perf --stdio / gprof / json / 'symbol cost') to pick the hot function")
        .sets("profile"),
    opt(OUTPUT, "--test-command", "", {"test_command", &A::test_command}, Kind::value, "CMD",
        "build+run the project's own tests to re-confirm each accepted change (exit 0 = pass)")
        .sets("test_command"),
    opt(OUTPUT, "--test-dir", "", {"test_dir", &A::test_dir}, Kind::value, "DIR",
        "cwd for --test-command (default: the target file's directory)")
        .sets("test_dir"),
    opt(OUTPUT, "--test-timeout", "", {"test_timeout_sec", &A::test_timeout_sec}, Kind::integer, "SEC",
        "timeout for --test-command / --bench-command runs (default 600)")
        .sets("test_timeout_sec"),
    opt(OUTPUT, "--bench-command", "", {"bench_command", &A::bench_command}, Kind::value, "CMD",
        "build+run a project bench, timed as the perf signal for functions the harness can't reach")
        .sets("bench_command"),
    opt(OUTPUT, "--bench-dir", "", {"bench_dir", &A::bench_dir}, Kind::value, "DIR",
        "cwd for --bench-command (default: the target file's directory)")
        .sets("bench_dir"),
    opt(OUTPUT, "--bench-runs", "", {"bench_runs", &A::bench_runs}, Kind::integer, "N",
        "median-of-N timings of the bench per side (default 5)")
        .sets("bench_runs"),
    opt(OUTPUT, "--build-command", "", {"build_command", &A::build_command}, Kind::value, "CMD",
        "build step run ONCE before timing, so the bench is timed run-only (e.g. 'make')")
        .sets("build_command"),
    opt(OUTPUT, "--ctest-dir", "", {"ctest_dir", &A::ctest_dir}, Kind::value, "DIR",
        "a CMake build dir \u2014 auto-discover the test/bench commands from ctest"),
    opt(OUTPUT, "--metamorphic", "", {"metamorphic", &A::metamorphic}, Kind::flag, "",
        "also run the metamorphic property rung (Rung 2) \u2014 rejects a change that breaks "
        "permutation-invariance")
        .sets("metamorphic"),
    opt(OUTPUT, "--no-sandbox", "", {"no_sandbox", &A::no_sandbox}, Kind::flag, "",
        "run untrusted binaries WITHOUT bwrap/cgroup isolation (escape hatch; UNSAFE)")
        .sets("sandbox", Sets::off),
    opt(OUTPUT, "--sandbox-mem", "", {"sandbox_mem", &A::sandbox_mem}, Kind::integer, "MB",
        "cgroup memory cap (MB) for isolated runs (default 2048)")
        .sets("sandbox_mem_mb"),
    opt(OUTPUT, "--budget", "", {"budget", &A::budget}, Kind::value, "SPEC",
        "per-run LLM spend cap \u2014 tokens ('500k'), money ('$2'), or time ('90s')")
        .sets("budget"),
    opt(OUTPUT, "--budget-per-hotspot", "", {"budget_per_hotspot", &A::budget_per_hotspot}, Kind::value,
        "SPEC", "per-hotspot LLM spend sub-limit (same SPEC forms as --budget)")
        .sets("budget_per_hotspot"),
    opt(OUTPUT, "--llm-model", "", {"llm_model", &A::llm_model}, Kind::value, "NAME",
        "LLM name for --model local|frontier (default quorvane2.5-coder:7b)")
        .sets("llm_model"),
    opt(OUTPUT, "--llm-url", "", {"llm_base_url", &A::llm_base_url}, Kind::value, "URL",
        "LLM host base URL (default: the local Ollama server, http://127.0.0.1:11434)")
        .sets("llm_base_url"),
    opt(OUTPUT, "--candidates", "", {"candidates", &A::candidates}, Kind::integer, "N",
        "ask the LLM for N rewrites per hotspot; gate each, keep the best (default 1)")
        .sets("candidates"),
    opt(OUTPUT, "--refine", "", {"refine", &A::refine}, Kind::flag, "",
        "re-run the proposer even if a cached best exists, and keep whichever is faster (the cached 'high "
        "score' only ever rises)")
        .sets("refine"),
    opt(OUTPUT, "--no-cache", "", {"no_cache", &A::no_cache}, Kind::flag, "",
        "ignore the best-so-far rewrite cache \u2014 recompute from scratch this run")
        .sets("use_cache", Sets::off),
    opt(OUTPUT, "--quorvane-token", "", {"quorvane_token", &A::quorvane_token}, Kind::value, "TOKEN",
        "access token of the hosted optimization service, for --model hosted (or set QUORVANE_TOKEN "
        "instead)"),
    opt(OUTPUT, "--hosted-url", "", {"hosted_url", &A::hosted_url}, Kind::value, "URL",
        "base URL of the hosted optimization service, for --model hosted (default "
        "http://127.0.0.1:8724)")
        .sets("hosted_url"),

    opt(OPTIONS, "--keep", "", {"keep", &A::keep}, Kind::flag, "",
        "keep the temp copy so you can read the rewritten source", Scope::demo),

    opt(OPTIONS, "--model", "", {"model", &A::model}, Kind::value, "NAME",
        "local model to record as the project default (default: config llm_model)", Scope::init),
    opt(OPTIONS, "--pull", "", {"pull", &A::pull}, Kind::flag, "",
        "build the model now via Ollama if missing \u2014 pulls its base (may download GBs), then re-tags",
        Scope::init),
    opt(OPTIONS, "--install-ollama", "", {"install_ollama", &A::install_ollama}, Kind::flag, "",
        "also install Ollama itself if it's missing \u2014 asks first; needs sudo and installs a service "
        "that "
        "starts at boot",
        Scope::init),
    opt(OPTIONS, "--global", "", {"global_", &A::global_}, Kind::flag, "",
        "also scaffold machine-wide defaults at ~/.config/quorvane/config.toml", Scope::init),

    opt(OPTIONS, "--stop", "", {"stop", &A::stop}, Kind::flag, "", "stop a running daemon", Scope::serve),
};

// Kept out of TABLE because every command has it: options_of puts it first without asking
// declared_by, so its top scope does not restrict it to the main page.
constexpr OptionSpec HELP_SPEC =
    opt(OPTIONS, "-h", "--help", {"help", {}}, Kind::help, "", HELP_TEXT, Scope::top);

// The order here is the order of the command listing, of the "choose from" error and of the
// reference sections. A null epilog means that the command's help page ends after its options.
const std::array COMMANDS{
    CommandSpec{"analyze", help::ANALYZE_DESC, help::USAGE_ANALYZE, &help::Deck::analyze_epilog},
    CommandSpec{"optimize", help::OPTIMIZE_DESC, help::USAGE_OPTIMIZE, &help::Deck::optimize_epilog},
    CommandSpec{"report", help::REPORT_DESC, "quorvane report [--json]", nullptr},
    CommandSpec{"demo", help::DEMO_DESC, help::USAGE_DEMO, nullptr},
    CommandSpec{"init", help::INIT_DESC, help::USAGE_INIT, nullptr},
    CommandSpec{"serve", help::SERVE_DESC, help::USAGE_SERVE, &help::Deck::serve_epilog},
};

// Printed after the program name, so --version answers "quorvane 0.1.0".
constexpr std::string_view VERSION = "0.1.0";
constexpr std::string_view PROG = "quorvane";

// The help column of a help page, and the width option help is wrapped to.
constexpr std::size_t HELP_COLUMN = 24;
// Help text gets what the help column leaves over: 100 - 24 = 76 characters per line.
constexpr std::size_t PAGE_WIDTH = 100;

// Tells whether a parser knows an option; the empty command name stands for the top-level parser.
// One flag may have two rows as long as their scopes never meet in one command: --model is
// declared once for analyze and optimize and once for init, and --list-transforms once at the top
// and once for the shared commands. An overlap would make the second row unreachable, since the
// flag search returns the first match.
bool declared_by(const OptionSpec& o, std::string_view command) {
  switch (o.scope) {
    case Scope::top:
      return command.empty();
    case Scope::shared:
      return command == "analyze" || command == "optimize";
    case Scope::reading:
      return command == "analyze" || command == "optimize" || command == "report";
    case Scope::optimize:
      return command == "optimize";
    case Scope::demo:
      return command == "demo";
    case Scope::init:
      return command == "init";
    case Scope::serve:
      return command == "serve";
  }
  // A scope without a case above belongs to no command: its options would be missing from every
  // help page and refused as unrecognized.
  return false;
}

// The options of one parser, help switch first, in declared order.
std::vector<const OptionSpec*> options_of(std::string_view command) {
  // The pointers lead to HELP_SPEC and TABLE, which live as long as the program, so callers may
  // keep them after the vector is gone.
  std::vector<const OptionSpec*> out{&HELP_SPEC};
  for (const auto& o : TABLE)
    if (declared_by(o, command)) out.push_back(&o);
  return out;
}

// Only the exact name matches. The result is null for an unknown name and also for the empty one,
// and usage_block and help_page rely on that null to mean the top level.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : COMMANDS)
    if (c.name == name) return &c;
  return nullptr;
}

// Groups in order of creation: the default "options" group first, then the declared groups as first met.
std::vector<std::string_view> groups_of(const std::vector<const OptionSpec*>& opts) {
  // For optimize the result is options, target selection, verification policy, apply, selection &
  // tuning, output & execution. For analyze it is the same without apply, because no row of that
  // group passes declared_by.
  std::vector<std::string_view> groups{OPTIONS};
  for (const auto* o : opts) {
    // A linear search instead of a set keeps the order of first appearance, which is the order of
    // the sections on the page.
    bool seen = false;
    for (auto g : groups) seen = seen || g == o->group;
    if (!seen) groups.push_back(o->group);
  }
  return groups;
}

// With ", " the database option reads "-p, --compile-commands", with "/" it reads
// "-p/--compile-commands". A positional has no flags and gives an empty string, so callers that
// can meet one ask for its kind first.
std::string flags_joined(const OptionSpec& o, std::string_view sep) {
  std::string out(o.flags[0]);
  if (!o.flags[1].empty()) {
    out += sep;
    out += o.flags[1];
  }
  return out;
}

// Gives 'none', 'any' for the choices of --fail-on; an empty list gives an empty string.
std::string quoted_list(std::span<const std::string_view> items) {
  std::string out;
  for (auto it : items) {
    if (!out.empty()) out += ", ";
    out += "'";
    out += it;
    out += "'";
  }
  return out;
}

// Lets a value such as -5, -.5 or -1e3 follow an option without being taken for an option itself.
// The whole token must parse, so -5x does not count, and neither does a number too large for a
// double.
bool is_negative_number(std::string_view tok) {
  if (tok.size() < 2 || tok[0] != '-') return false;
  std::string_view rest = tok.substr(1);
  // from_chars would also accept "inf" and "nan", so the first character must be a digit or a dot;
  // otherwise -inf would pass as a number. The cast is needed because isdigit is undefined for
  // negative char values.
  if (!(std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.')) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  return ec == std::errc() && p == rest.data() + rest.size();
}

// A token that the parser reads as an option rather than as a value.
bool looks_like_option(std::string_view tok) {
  // A lone "-" is too short to be an option and passes as an ordinary value or path. "--" does
  // count as an option here, so the parsing loops have to test for it themselves.
  return tok.size() > 1 && tok[0] == '-' && !is_negative_number(tok);
}

// Converts the whole text or nothing: "1.5" as an int stops at the dot and gives nullopt, as do
// empty text, surrounding blanks and a value outside the type's range. For double, "inf" and "nan"
// are accepted, so a range check has to happen after parsing.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  std::string_view t = text;
  // from_chars knows no leading plus, so one is removed: "+5" gives 5. When a second sign follows,
  // the plus stays and the conversion fails, which keeps "+-5" from being read as -5.
  if (t.size() > 1 && t[0] == '+' && t[1] != '+' && t[1] != '-') t.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Wraps `text` at word boundaries to `width` characters per line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  // Runs of blanks collapse to one space, and a word longer than the width gets a line of its own,
  // unbroken. Text without any word gives no lines at all, which append_entry checks for.
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  for (const auto& word : util::split_ws(text)) {
    // Width is counted in characters, not bytes: the long dash in many help texts takes three
    // bytes in UTF-8 and would otherwise make lines break too early.
    std::size_t n = util::char_count(word);
    // The 1 is the space that would join the word to the line. With 70 characters on the line and
    // a width of 76, a word of 5 still fits (70 + 1 + 5 = 76), while one of 6 starts a new line.
    if (!line.empty() && line_chars + 1 + n > width) {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // line.
      line.clear();
      line_chars = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_chars;
    }
    line += word;
    line_chars += n;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// One listing entry: invocation form at two spaces, help at HELP_COLUMN (on the next line when the form is
// too wide), help wrapped to the page width.
void append_entry(std::string& out, std::string_view invocation, std::string_view help) {
  out += "  ";
  out += invocation;
  std::size_t used = 2 + util::char_count(invocation);
  auto lines = wrap_words(help, PAGE_WIDTH - HELP_COLUMN);
  if (lines.empty()) {
    out += '\n';
    return;
  }
  // At least two blanks must separate the form from its help, so forms of up to 20 characters
  // share the line (2 + 20 + 2 = 24). "-p, --compile-commands DB" has 25 characters, and its help
  // therefore starts on the next line.
  if (used + 2 > HELP_COLUMN) {
    out += '\n';
    used = 0;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines after the first begin at the left edge and need the full 24 blanks. The first line
    // needs only the rest: "--min-rung N" has used 14 columns, so 10 blanks follow.
    if (i > 0) used = 0;
    out.append(HELP_COLUMN - used, ' ');
    out += lines[i];
    out += '\n';
  }
}

// Carries what an early end of parsing needs: the parser that renders usage and help, and the
// command whose page applies. It keeps a reference and a view, so it must not outlive the parser
// or the command name; parse() uses it only within one call.
class Run {
 public:
  Run(const Parser& p, std::string_view command) : parser_(p), command_(command) {}

  // Throws status 2 with the usage text followed by a line such as "quorvane optimize: error:
  // ...". Since it never returns, callers go on to use the pointer or value they have just checked
  // without an else branch.
  [[noreturn]] void fail(const std::string& message) const {
    std::string prog(PROG);
    if (!command_.empty()) prog += " " + std::string(command_);
    throw ParseExit{
        .status = 2, .out = {}, .err = parser_.usage_block(command_) + prog + ": error: " + message + "\n"};
  }

  [[noreturn]] void help() const {
    throw ParseExit{.status = 0, .out = parser_.help_page(command_), .err = {}};
  }

 private:
  const Parser& parser_;
  std::string_view command_;
};

std::string arg_name(const OptionSpec& o) { return flags_joined(o, "/"); }

// Converts and stores one value. The type of the member that the row points to decides the
// conversion, and the kind is consulted only for choices, so a row's kind and its member type must
// agree. A repeated single-value option overwrites the earlier value: the last one wins.
void store(ParsedArgs& args, const OptionSpec& o, const std::string& value, const Run& run) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        // Being present is the whole meaning of a flag, so the value is ignored. Negative switches
        // are stored as given: --no-cache sets no_cache to true, and the turn to use_cache off is
        // only recorded in the row's setting.
        if constexpr (std::is_same_v<M, bool ParsedArgs::*>) {
          args.*member = true;
        } else if constexpr (std::is_same_v<M, std::optional<std::string> ParsedArgs::*>) {
          if (o.kind == Kind::choice) {
            bool ok = false;
            for (auto c : o.choices) ok = ok || c == value;
            if (!ok)
              run.fail("argument " + arg_name(o) + ": invalid choice: '" + value + "' (choose from " +
                       quoted_list(o.choices) + ")");
          }
          args.*member = value;
        } else if constexpr (std::is_same_v<M, std::optional<int> ParsedArgs::*>) {
          auto v = parse_number<int>(value);
          if (!v) run.fail("argument " + arg_name(o) + ": invalid int value: '" + value + "'");
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, std::optional<double> ParsedArgs::*>) {
          auto v = parse_number<double>(value);
          if (!v) run.fail("argument " + arg_name(o) + ": invalid float value: '" + value + "'");
          args.*member = *v;
        } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>> ParsedArgs::*>) {
          // The list is created at the first occurrence, so an option that was never given stays
          // distinct from one that was. Later occurrences append in command-line order.
          if (!(args.*member)) args.*member = std::vector<std::string>{};
          (args.*member)->push_back(value);
        }
      },
      o.dest.field);
}

// Decides whether a short option may have its value attached. Kind::optional_value is not in the
// list, so such an option takes an attached value only after an equals sign.
bool takes_argument(Kind k) {
  return k == Kind::value || k == Kind::integer || k == Kind::floating || k == Kind::choice ||
         k == Kind::repeated;
}

// Parses the arguments after the sub-command word into `args`.
void parse_sub(ParsedArgs& args, std::string_view command, std::span<const std::string> rest,
               const Run& run) {
  const auto opts = options_of(command);
  // Stays null for commands that declare no positional, such as report or serve; any bare word is
  // then an error.
  const OptionSpec* positional = nullptr;
  for (const auto* o : opts)
    if (o->kind == Kind::positional) positional = o;

  // Compares complete names, so an abbreviation such as --min-sp is refused. Many rows have "" as
  // second flag, but the tokens looked up here have at least two characters and cannot match it.
  auto find_flag = [&](std::string_view flag) -> const OptionSpec* {
    for (const auto* o : opts)
      if (o->kind != Kind::positional && (o->flags[0] == flag || o->flags[1] == flag)) return o;
    return nullptr;
  };
  auto add_positional = [&](const std::string& tok) {
    // One source path is the limit: with a path already stored, the next bare word is reported as
    // unrecognized instead of replacing it.
    if (positional == nullptr || args.path) run.fail("unrecognized arguments: " + tok);
    store(args, *positional, tok, run);
  };

  bool only_positionals = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& tok = rest[i];
    // The switch is tested first, so after "--" even a word like -x.cpp is taken as the path.
    // Negative numbers also land here when no option before them has consumed them.
    if (only_positionals || !looks_like_option(tok)) {
      add_positional(tok);
      continue;
    }
    // Must come before the flag search, which has no row for "--" and would report it as
    // unrecognized.
    if (tok == "--") {
      only_positionals = true;
      continue;
    }
    const OptionSpec* o = nullptr;
    std::optional<std::string> inline_value;
    if (tok.starts_with("--")) {
      // Splits at the first equals sign only, so --config=KEY=VAL keeps "KEY=VAL" as its value.
      // Without one, find returns npos and substr yields the whole token as the name.
      auto eq = tok.find('=');
      o = find_flag(std::string_view(tok).substr(0, eq));
      if (o && eq != std::string::npos) inline_value = tok.substr(eq + 1);
    } else {
      // The whole token is tried first; only when that fails are its first two characters looked
      // up. "-j4" thus becomes -j with the value "4", while "-j=4" passes "=4" on and fails as an
      // integer.
      o = find_flag(tok);
      if (!o && tok.size() > 2) {  // "-j4": a short option with its value attached
        o = find_flag(std::string_view(tok).substr(0, 2));
        // Short flags cannot be bundled: -q takes no argument, so "-qj4" is dropped to null here
        // and reported as unrecognized, not read as -q with the text "j4".
        if (o && takes_argument(o->kind))
          inline_value = tok.substr(2);
        else
          o = nullptr;
      }
    }
    if (o == nullptr) run.fail("unrecognized arguments: " + tok);

    // Help takes effect where it stands: an error earlier on the line is reported instead, and
    // words after it are never examined.
    if (o->kind == Kind::help) {
      if (inline_value)
        run.fail("argument " + arg_name(*o) + ": ignored explicit argument '" + *inline_value + "'");
      run.help();
    }
    // An attached value is an error even if it looks like a boolean, so --fast=1 is refused
    // instead of being read as --fast.
    if (o->kind == Kind::flag) {
      if (inline_value)
        run.fail("argument " + arg_name(*o) + ": ignored explicit argument '" + *inline_value + "'");
      store(args, *o, "", run);
      continue;
    }
    // A value is optional here, so the next word is taken unless it starts with a dash; this test
    // is stricter than looks_like_option and leaves -5 alone as well. In "--changed a.cpp" the
    // word a.cpp becomes the value, not the path.
    if (o->kind == Kind::optional_value) {
      if (inline_value) {
        store(args, *o, *inline_value, run);
      } else if (i + 1 < rest.size() && !rest[i + 1].starts_with("-")) {
        store(args, *o, rest[++i], run);
      } else {
        // The empty string records that the option was given without a value, which the unset
        // optional could not express.
        store(args, *o, "", run);
      }
      continue;
    }
    // A value after an equals sign is taken as it is, even when empty or starting with a dash. As
    // a separate word it must not look like an option, so --seed -5 works, while --test-command
    // --x ends with "expected one argument".
    if (inline_value) {
      store(args, *o, *inline_value, run);
    } else if (i + 1 < rest.size() && !looks_like_option(rest[i + 1])) {
      store(args, *o, rest[++i], run);
    } else {
      run.fail("argument " + arg_name(*o) + ": expected one argument");
    }
  }
}

}  // namespace

namespace detail {

// Shortens a help text for the cheat sheet: "reject gains below PCT%% (default 2)" becomes "reject
// gains below PCT%".
std::string short_help(std::string_view help) {
  std::string text(help);
  // One trailing parenthetical: "(" and a run without parentheses up to a final ")", surrounding blanks too.
  std::string_view body = util::rstrip(text);
  if (!body.empty() && body.back() == ')') {
    // Walks left from the closing parenthesis to the nearest other one. If that is an opening one,
    // the text is cut before it; if it is a closing one, as in "(a (b))", or if none is found, the
    // text stays whole.
    std::size_t i = body.size() - 1;
    while (i > 0 && body[i - 1] != '(' && body[i - 1] != ')') --i;
    if (i > 0 && body[i - 1] == '(') text = std::string(util::rstrip(body.substr(0, i - 1)));
  }
  return std::string(util::strip(util::replace_all(text, "%%", "%")));
}

}  // namespace detail

std::span<const OptionSpec> option_table() { return TABLE; }
std::span<const CommandSpec> command_table() { return COMMANDS; }
std::string_view version() { return VERSION; }

// Gives the form shown in help: "<path>" for the positional, the flags alone for switches, and
// flags plus placeholder for the others, such as "-p, --compile-commands DB".
// append_reference_table cuts this string apart again, so exactly one space must stand between
// flags and placeholder.
std::string flag_spec(const OptionSpec& o) {
  if (o.kind == Kind::positional) return "<" + std::string(o.dest.name) + ">";
  std::string out = flags_joined(o, ", ");
  if (o.kind == Kind::flag || o.kind == Kind::help || o.kind == Kind::version) return out;
  out += ' ';
  // Without a placeholder the destination name in capitals stands in, so a member named reps would
  // show as REPS.
  if (o.placeholder.empty())
    for (char c : o.dest.name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  else
    out += o.placeholder;
  return out;
}

namespace {

// A help text as a Markdown table cell: "%%" is a literal percent sign, and a bar would end the cell.
std::string table_cell(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps onto the second percent sign, which is then copied below, so "PCT%%" comes out as
    // "PCT%". A single percent sign is copied unchanged.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    if (text[i] == '|') out += '\\';
    out += text[i];
  }
  return out;
}

// The "(default X)" that a help text states, or "" when it states none.
std::string stated_default(std::string_view help) {
  // Left open after the word because two spellings occur: "(default 2)" gives "2" and "(default:
  // working tree)" gives "working tree". The steps below skip one blank or colon and then one more
  // blank.
  constexpr std::string_view OPEN = "(default";
  auto at = help.find(OPEN);
  if (at == std::string_view::npos) return "";
  auto start = at + OPEN.size();
  if (start < help.size() && (help[start] == ' ' || help[start] == ':')) ++start;
  if (start < help.size() && help[start] == ' ') ++start;
  // The value ends at the first closing parenthesis, so a stated default cannot contain
  // parentheses itself. Without a closing one, no default is reported.
  auto end = help.find(')', start);
  return end == std::string_view::npos ? "" : table_cell(help.substr(start, end - start));
}

// Appends one section: heading, usage in a code block, and a row for each option that options_of
// returns, so the reference lists what the parser accepts. An empty command selects the top-level
// options.
void append_reference_table(std::string& out, std::string_view title, std::string_view usage,
                            std::string_view command) {
  out += "## ";
  out += title;
  out += "\n\n```\n";
  out += usage;
  out += "\n```\n\n| option | value | default | help |\n| --- | --- | --- | --- |\n";
  for (const auto* o : options_of(command)) {
    std::string value;
    // For a choice the permitted words say more than the placeholder, so --fail-on shows "none,
    // any" instead of WHAT.
    if (o->kind == Kind::choice) {
      for (auto c : o->choices) value += (value.empty() ? "" : ", ") + std::string(c);
    } else if (o->kind != Kind::flag && o->kind != Kind::help && o->kind != Kind::version &&
               o->kind != Kind::positional) {
      // Recovers the placeholder by cutting off the flags and the space after them: "-p,
      // --compile-commands" has 22 characters, so dropping 23 from the full form leaves "DB".
      value = flag_spec(*o).substr(flags_joined(*o, ", ").size() + 1);
    }
    std::string invocation = o->kind == Kind::positional ? flag_spec(*o) : flags_joined(*o, ", ");
    out += "| `" + invocation + "` | " + (value.empty() ? "" : "`" + value + "`") + " | " +
           stated_default(o->help) + " | " + table_cell(o->help) + " |\n";
  }
  out += "\n";
}

// The settings' ranges, from the one table the options, --config items and files are checked against.
void append_settings_table(std::string& out) {
  // The shift by 20 turns the byte limit into whole MiB, which keeps the sentence in step with the
  // constant.
  out +=
      "## Settings\n\n"
      "Every numeric setting has one range, checked for its option, a `--config KEY=VAL` item and the "
      "configuration files alike; a value outside it (NaN and infinities included) ends the command with "
      "exit code 2 before any work. Booleans take true/false, 1/0, yes/no or on/off in any case; a key "
      "that names no setting is refused in a file as on the command line. A project file cannot turn "
      "`sandbox` off or raise `sandbox_mem_mb` above what the machine-wide file or the defaults set. A "
      "source larger than " +
      std::to_string(api::MAX_SOURCE_BYTES >> 20) + " MiB is refused before it is parsed.\n\n";
  out += "| setting | option | range |\n| --- | --- | --- |\n";
  for (const auto& r : engine::FIELD_RANGES) {
    // Stays empty for a setting that no option writes, leaving a blank cell. Rows are matched by
    // the key given to sets(), not by flag name, so --min-speedup is found for min_speedup_pct.
    // Flags are passed over because they carry no number to check.
    std::string option;
    for (const auto& o : option_table())
      if (o.kind != Kind::flag && o.setting.key == r.key) option = "`" + std::string(o.flags[0]) + "`";
    out += "| `" + std::string(r.key) + "` | " + option + " | " + table_cell(engine::range_words(r)) + " |\n";
  }
  out += "\n";
}

}  // namespace

// Depends on nothing but the tables, the usage texts and the ranges, so two runs of one build give
// identical text and a plain comparison with the committed file is enough.
std::string flag_reference() {
  std::string out =
      "# quorvane command-line reference\n\n"
      "Generated from the program's option table by `scripts/check-flag-reference --fix`; "
      "`scripts/test` fails when this file and the table differ.\n\n";
  append_reference_table(out, "quorvane", help::USAGE_MAIN, "");
  for (const auto& c : COMMANDS)
    append_reference_table(out, "quorvane " + std::string(c.name), c.usage, c.name);
  append_settings_table(out);
  return out;
}

// Lists the options of optimize because they include all those of analyze and add the apply group.
// The options group is left out; for optimize it holds only the help switch.
std::string cheatsheet(const help::Deck& deck) {
  std::vector<std::string> lines;
  lines.push_back(deck.section("common options") + " " +
                  deck.dim("(shared by analyze & optimize; `quorvane optimize --help` for full detail)"));
  const auto opts = options_of("optimize");
  for (auto group : groups_of(opts)) {
    if (group == OPTIONS || group == "positional arguments") continue;
    std::vector<const OptionSpec*> entries;
    for (const auto* o : opts)
      if (o->group == group && o->kind != Kind::help) entries.push_back(o);
    if (entries.empty()) continue;
    lines.push_back("  " + deck.bold(group));
    for (const auto* o : entries) {
      std::string spec = flag_spec(*o);
      std::size_t n = util::char_count(spec);
      // Pads to 26 characters before any styling is applied, so styling cannot disturb the column:
      // "--min-rung N" gets 14 blanks. A longer form is not cut and pushes its help text to the
      // right.
      if (n < 26) spec.append(26 - n, ' ');
      lines.push_back("    " + spec + " " + deck.dim(detail::short_help(o->help)));
    }
  }
  return util::join(lines, "\n");
}

// Keeps only the address of the deck, which must therefore outlive the parser. The cheat sheet is
// rendered once here and reused for each main help page.
Parser::Parser(const help::Deck& deck) : deck_(&deck), cheatsheet_(cheatsheet(deck)) {}

Parser parser() { return Parser(help::deck()); }

// Falls back to the main usage when the command is empty or unknown, so an error raised before a
// command is recognized still shows usage.
std::string Parser::usage_block(std::string_view command) const {
  std::string_view usage = help::USAGE_MAIN;
  if (const auto* c = find_command(command)) usage = c->usage;
  return detail::usage_block(usage, *deck_);
}

// Strips each usage line, drops blank ones and indents the rest by two, so the source texts may be
// laid out freely. The result ends with an empty line, and callers append the error line or the
// description directly.
std::string detail::usage_block(std::string_view usage, const help::Deck& deck) {
  std::vector<std::string> body;
  for (const auto& line : util::split(util::strip(usage), '\n')) {
    auto s = util::strip(line);
    if (!s.empty()) body.push_back("  " + std::string(s));
  }
  std::string out = deck.section("usage") + "\n";
  out += body.empty() ? std::string("  quorvane <command>") : util::join(body, "\n");
  out += "\n\n";
  return out;
}

std::string Parser::help_page(std::string_view command) const {
  const CommandSpec* cmd = find_command(command);
  std::string out = usage_block(command);
  std::string description = cmd ? std::string(cmd->summary) : deck_->description;
  std::string epilog;
  // Only the main page carries the cheat sheet, since a command's page lists its own options in
  // full.
  if (cmd == nullptr)
    epilog = cheatsheet_ + "\n\n" + deck_->main_epilog_tail;
  else if (cmd->epilog != nullptr)
    epilog = (*deck_).*(cmd->epilog);
  out += description + "\n\n";

  // An unknown name gets the top-level options here, in line with the usage and description
  // already chosen for it.
  const auto opts = options_of(cmd ? command : std::string_view{});
  for (auto group : groups_of(opts)) {
    std::string body;
    for (const auto* o : opts)
      if (o->group == group) append_entry(body, flag_spec(*o), util::replace_all(o->help, "%%", "%"));
    if (body.empty()) continue;
    out += deck_->section(group) + "\n" + body + "\n";
    // The command listing is built with append_entry as well, so names and summaries line up with
    // the options above them.
    if (cmd == nullptr && group == OPTIONS) {
      std::string list;
      for (const auto& c : COMMANDS) append_entry(list, c.name, c.summary);
      out += deck_->section("commands") + "\n" + list + "\n";
    }
  }
  // Without an epilog the page would end in a blank line, and an epilog may bring newlines of its
  // own; trimming them all and adding one gives every page the same ending.
  out += epilog;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

// Works in two stages: top-level options up to the first word that is not one, which must name a
// command, then everything after it through parse_sub. Options of a command are therefore refused
// when they stand before its name.
ParsedArgs Parser::parse(std::span<const std::string> args) const {
  // With no command set, errors from this stage start with "quorvane: error:" and show the main
  // usage.
  Run top(*this, {});
  ParsedArgs out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // Steps past the marker before leaving the loop, so that i points at the command word in
    // either way out.
    if (tok == "--") {
      ++i;
      break;
    }
    if (!looks_like_option(tok)) break;
    if (tok == "-h" || tok == "--help") top.help();
    if (tok == "-V" || tok == "--version")
      throw ParseExit{.status = 0, .out = std::string(PROG) + " " + std::string(VERSION) + "\n", .err = {}};
    // Does not stop the parse as help and version do. A command may still follow, and the flag
    // then stays set in the same result that parse_sub fills.
    if (tok == "--list-transforms") {
      out.list_transforms = true;
      continue;
    }
    top.fail("unrecognized arguments: " + tok);
  }
  // The listing needs no command, as the version does not.
  if (i >= args.size() && out.list_transforms) return out;
  // Together with the return above this ensures that args[i] exists below.
  if (i >= args.size()) top.fail("the following arguments are required: <command>");
  const CommandSpec* cmd = find_command(args[i]);
  if (cmd == nullptr) {
    std::vector<std::string_view> names;
    // Collected from the table so that the error names every command parse() accepts.
    for (const auto& c : COMMANDS) names.push_back(c.name);
    top.fail("argument <command>: invalid choice: '" + args[i] + "' (choose from " + quoted_list(names) +
             ")");
  }
  out.cmd = std::string(cmd->name);
  // When the command is the last word, i + 1 equals the size, and subspan yields a valid empty
  // span. The new Run carries the command name, so from here on errors and help refer to that
  // command.
  parse_sub(out, cmd->name, args.subspan(i + 1), Run(*this, cmd->name));
  return out;
}

}  // namespace quorvane::surfaces::cli
