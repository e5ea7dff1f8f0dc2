/*
 * Decides whether help output is coloured and builds the styled texts placed around it. The
 * terminal state, two environment variables and an option go through decide_color(); its answer is
 * stored in a Deck, whose texts make_deck() joins from styled and plain pieces. Callers of deck()
 * share one such value, built on the first call, so later changes to the environment or to
 * standard output do not alter it.
 */
#include "surfaces/help.hpp"

#include <unistd.h>

#include <cstdlib>

#include "util/env.hpp"

namespace quorvane::surfaces::help {

namespace {

std::optional<std::string> env_var(const char* name) { return util::env_get(name); }

}  // namespace

ColorEnv color_env_from_process() { return {.no_color = env_var("NO_COLOR"), .term = env_var("TERM")}; }

// Each test can only turn colour off, so their order does not affect the result. NO_COLOR is
// tested for presence, not for its content, while TERM must be exactly "dumb".
Color decide_color(Terminal stdout_tty, const ColorEnv& env, NoColorOption flag) {
  if (stdout_tty != Terminal::yes) return Color::off;
  if (env.no_color) return Color::off;
  if (env.term && *env.term == "dumb") return Color::off;
  if (flag == NoColorOption::given) return Color::off;
  return Color::on;
}

std::string sgr(Color color, std::string_view code, std::string_view text) {
  if (color == Color::off) return std::string(text);
  std::string out;
  // The 7 covers the two-byte opening, the "m" and the four-byte reset: code "1" around "Hi" takes
  // 10 bytes. That reset ends all styling, so text styled inside other styled text would cut the
  // outer style short.
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// Only ASCII letters change, which leaves the bytes of UTF-8 characters intact. Capitals come
// before bold(), since the "m" that ends an escape sequence must stay lower case.
std::string Deck::section(std::string_view title) const {
  std::string up(title);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return bold(up);
}

Deck make_deck(Color color) {
  Deck d;
  d.color = color;
  const std::string docs(DOCS);
  d.description =
      d.bold("QUORVANE") + "  \u00b7  Verified Performance Optimizer for C++\n" +
      d.dim(
          "Ship faster code with a guarantee: every change is proven correct AND faster \u2014 or "
          "rejected.");
  // Padding is counted from the visible text and kept outside accent(), so columns line up with or
  // without colour. Each label and its spaces fill 44 columns: 25 + 19 for the first, 22 + 22 for
  // the second. A changed label needs a new count.
  d.main_epilog_tail =
      d.section("Learn more") + "\n" +                                                 //
      "  " + d.accent("quorvane <command> --help") + std::string(19, ' ') +            //
      "full, always-current help for a command\n" +                                    //
      "  " + d.accent("docs/QUORVANE_Flags.md") + std::string(22, ' ') +               //
      "generated flag reference (never drifts)\n" +                                    //
      "  " + d.accent("share/doc/quorvane/QUORVANE_Flags.md") + std::string(8, ' ') +  //
      "the installed copy, under the install prefix\n" +                               //
      "  Documentation" + std::string(31, ' ') + docs + "\n" +                         //
      "  Website" + std::string(37, ' ') + std::string(WEBSITE) + "\n" +               //
      "\n" +                                                                           //
      d.dim("The promise: QUORVANE keeps a change only when it is proven both correct and faster.");
  d.optimize_epilog = d.dim("Docs: " + docs + "/optimize");
  // analyze leaves sources alone; it still keeps the rewrite cache and the floors, so it does not claim to
  // record nothing.
  d.analyze_epilog =
      d.dim("analyze runs the FULL verification (compile + sanitizer + benchmark) but never") + "\n" +
      d.dim("changes your source files \u2014 the \"what would you do?\" command. Use optimize") + "\n" +
      d.dim("when you want to keep the changes.") + "\n\n" + d.dim("Docs: " + docs + "/analyze");
  // Both commands fill 24 columns here, 14 + 10 and 21 + 3.
  d.serve_epilog =
      d.dim("The daemon loads the engine and libclang once and keeps them warm, so later optimize/") + "\n" +
      d.dim("analyze calls skip startup. Calls use it automatically; pass --no-daemon to opt out.") + "\n\n" +
      "  " + d.accent("quorvane serve") + std::string(10, ' ') + d.dim("start the daemon (Ctrl-C to stop)") +
      "\n" + "  " + d.accent("quorvane serve --stop") + std::string(3, ' ') + d.dim("stop a running daemon") +
      "\n\n" + d.dim("Docs: " + docs + "/serve") + "\n";
  return d;
}

const Deck& deck() {
  static const Deck d =
      make_deck(decide_color(isatty(STDOUT_FILENO) ? Terminal::yes : Terminal::no, color_env_from_process()));
  return d;
}

}  // namespace quorvane::surfaces::help
