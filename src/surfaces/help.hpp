// The copy deck of the command line: the framing prose of the help pages (tagline, summaries, usage lines,
// epilogs) and their terminal styling. Per-option help texts live with the options in the command table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::surfaces::help {

// Whether output is styled with SGR sequences.
enum class Color { off, on };

// `text` in the SGR colour `code` with a full reset when `color` is on; unchanged when it is off.
std::string sgr(Color color, std::string_view code, std::string_view text);
// Whether standard output is a terminal.
enum class Terminal { no, yes };
// Whether `--no-color` was given; the help deck never sees it.
enum class NoColorOption { absent, given };

// The two environment variables the colour decision reads; an unset variable is none.
struct ColorEnv {
  std::optional<std::string> no_color{};
  std::optional<std::string> term{};
};

// The process's own `NO_COLOR` and `TERM`.
ColorEnv color_env_from_process();

// Colour only on a terminal, without `NO_COLOR` (an empty value counts as set), with `TERM` not exactly
// "dumb", and, for results, without `--no-color`.
Color decide_color(Terminal stdout_tty, const ColorEnv& env, NoColorOption flag = NoColorOption::absent);

// Plain copy, never styled: the summaries are also rendered into the flag reference document.
inline constexpr std::string_view USAGE_MAIN = "quorvane <command> [options]";
inline constexpr std::string_view USAGE_OPTIMIZE =
    "quorvane optimize <path> [options]\nquorvane optimize -p <db> --all [options]";
inline constexpr std::string_view USAGE_ANALYZE =
    "quorvane analyze <path> [options]\nquorvane analyze -p <db> --all [options]";
inline constexpr std::string_view USAGE_SERVE = "quorvane serve [--stop]";
inline constexpr std::string_view USAGE_DEMO = "quorvane demo [--keep]";
inline constexpr std::string_view USAGE_INIT =
    "quorvane init [--model NAME] [--pull] [--install-ollama] [--global]";
inline constexpr std::string_view OPTIMIZE_DESC = "Find, verify, and apply performance improvements.";
inline constexpr std::string_view ANALYZE_DESC =
    "Inspect optimization opportunities without changing anything.";
inline constexpr std::string_view REPORT_DESC =
    "Review what's been accepted and rejected so far, with counts.";
inline constexpr std::string_view SERVE_DESC = "Run a warm background daemon so repeated runs are fast.";
inline constexpr std::string_view DEMO_DESC =
    "Prove it on a bundled sample \u2014 real compile, sanitizers, benchmark. No setup.";
inline constexpr std::string_view INIT_DESC =
    "Set up the .quorvane/ performance workspace (like git init) and prepare the local model.";

inline constexpr std::string_view WEBSITE = "https://quorvane.dev";
inline constexpr std::string_view DOCS = "https://docs.quorvane.dev";

// The styled half of the deck, assembled once from one colour decision.
struct Deck {
  Color color = Color::off;
  std::string description{};       // the top-level tagline block
  std::string main_epilog_tail{};  // the "Learn more" footer of the top-level page
  std::string optimize_epilog{};
  std::string analyze_epilog{};
  std::string serve_epilog{};  // ends with a line feed; the others do not

  // `text` in one SGR sequence with its own full reset, or unchanged with colour off.
  std::string sgr(std::string_view code, std::string_view text) const { return help::sgr(color, code, text); }
  std::string bold(std::string_view text) const { return sgr("1", text); }
  std::string dim(std::string_view text) const { return sgr("2", text); }
  std::string accent(std::string_view text) const { return sgr("36", text); }
  // A heading: every ASCII letter upper-cased, then bold.
  std::string section(std::string_view title) const;
};

// The deck for a given decision; the process's own deck is `deck()`.
Deck make_deck(Color color);

// The process's deck, its colour decided on first use from standard output and the environment, then fixed.
const Deck& deck();

}  // namespace quorvane::surfaces::help
