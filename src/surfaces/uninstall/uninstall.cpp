/*
 * Turns the install receipt into a list of removals, prints it, and carries it out when --yes is
 * given. The argument parser fills a RunOptions and hands it to run, which gathers a Plan from
 * helpers that look at the receipt and the disk; they store each removal as a closure, so planning
 * deletes nothing. The receipt is the state they share: a claim is dropped only after its own
 * removal succeeded, so a failed one stays recorded for a later run. The order at the end matters:
 * the items go first, then Ollama, then the receipt file once it claims nothing, and the package
 * step last.
 */
#include "surfaces/uninstall/uninstall.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "engine/config.hpp"
#include "engine/workspace.hpp"
#include "runtime/provision.hpp"
#include "runtime/receipt.hpp"
#include "surfaces/cli/parser.hpp"
#include "util/digest.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/proc.hpp"

namespace quorvane::surfaces::uninstall {

namespace {

namespace fs = std::filesystem;
namespace receipt = runtime::receipt;
namespace provision = runtime::provision;

// Absolute, normalised, without a trailing separator: how two spellings of one path are compared.
fs::path same_form(const fs::path& p) {
  // Works on the text of the path and resolves no links. From /home/u, "a/../b/" becomes
  // "/home/u/b/", whose last part is empty, so the parent step below yields "/home/u/b".
  fs::path n = fs::absolute(p).lexically_normal();
  if (n.filename().empty() && n.has_parent_path()) n = n.parent_path();
  return n;
}

// The receipt's own spelling of `p` among `claimed`, if it claims it.
std::optional<std::string> claim_of(const fs::path& p, const std::vector<std::string>& claimed) {
  // Returns the stored string rather than `p`, because the claim is later forgotten under the
  // spelling the receipt holds.
  for (const auto& c : claimed)
    if (same_form(c) == same_form(p)) return c;
  return std::nullopt;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// With Colour::no the text passes through untouched; otherwise it is wrapped in an escape sequence
// and a reset, so one line's colour cannot leak into the next.
struct Printer {
  Colour colour;
  std::string col(const std::string& text, const char* code) const {
    return colour == Colour::yes ? "\x1b[" + std::string(code) + "m" + text + "\x1b[0m" : text;
  }
  void line(const std::string& text) const { std::cout << text << '\n'; }
};

void plan_models(Plan& plan, const provision::Machine& machine) {
  for (const auto& tag : receipt::owned_models()) {
    // The tag becomes an argument of a command, so one that fails the check gets a note and never
    // reaches ollama.
    if (!provision::valid_model_tag(tag)) {
      plan.left_alone.push_back("    (leaving alone, not a model name: " + tag + ")");
      continue;
    }
    // The closure runs long after this loop has ended, so it holds its own copies of the tag and
    // the machine. The claim is forgotten only when the command succeeded.
    plan.items.push_back({"ollama rm " + tag, [tag, machine] {
                            if (!provision::run({"ollama", "rm", tag}, machine)) return false;
                            receipt::forget_model(tag);
                            return true;
                          }});
  }
}

// The workspace at `ws` (spelled as the plan shows it), removed when `claim` records it.
void plan_one_workspace(Plan& plan, const fs::path& ws, const std::optional<std::string>& claim) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so the link test below can work. A path
  // that is missing or cannot be examined drops out without a note.
  fs::file_status st = fs::symlink_status(ws, ec);
  if (ec || !fs::exists(st)) return;
  // Tested before the claim: even a recorded workspace is left alone once a link stands in its
  // place.
  if (fs::is_symlink(st)) {
    plan.left_alone.push_back("    (leaving alone, a link: " + ws.string() + ")");
    return;
  }
  if (!fs::is_directory(st)) return;
  if (!claim) {
    plan.left_alone.push_back("    (leaving alone, not created by init: " + ws.string() + "/)");
    return;
  }
  // Two spellings travel along: `ws` is the path to delete and `c` the receipt's key for it. A
  // folder that vanished since planning is no error to remove_all, so its claim is dropped too.
  plan.items.push_back({"rm -r " + ws.string() + "/", [ws, c = *claim] {
                          std::error_code err;
                          // Entries inside are removed as they are: a link is unlinked, never followed.
                          fs::remove_all(ws, err);
                          if (err) return false;
                          receipt::forget_workspace(c);
                          return true;
                        }});
}

// The root's workspace under its short spelling, then every other recorded one under the receipt's: the
// receipt knows where init ran, so the folder the uninstaller runs from does not matter.
void plan_workspace(Plan& plan, const std::string& root) {
  // The special case keeps the printed path short: the bare folder name instead of one starting
  // with "./".
  const fs::path here =
      root == "." ? fs::path(engine::workspace::DIRNAME) : fs::path(root) / engine::workspace::DIRNAME;
  const std::vector<std::string> recorded = receipt::owned_workspaces();
  plan_one_workspace(plan, here, claim_of(here, recorded));
  // The root's workspace was handled above; without this comparison a recorded one would be
  // planned twice, under two spellings.
  for (const auto& c : recorded)
    if (same_form(c) != same_form(here)) plan_one_workspace(plan, c, c);
}

// What a cmake --install put beside this program, which only the user can take away: named, not removed.
void plan_installed_files(Plan& plan, const std::optional<std::string>& program) {
  if (!program) return;
  // For /usr/local/bin/quorvane-uninstall the candidates are the two programs in /usr/local/bin
  // and the folder /usr/local/share/doc/quorvane. A program outside a folder named bin, such as
  // one in a build tree, yields no note.
  const fs::path bin = fs::path(*program).parent_path();
  if (bin.filename() != "bin") return;
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::path& p :
       {bin / "quorvane", bin / "quorvane-uninstall", bin.parent_path() / "share" / "doc" / "quorvane"})
    if (fs::exists(fs::symlink_status(p, ec))) found.push_back(p.string());
  if (found.empty()) return;
  // Builds a readable list: three finds give "a, b and c", two give "a and b", and one stands
  // alone.
  std::string list = found.back();
  if (found.size() > 1) {
    found.pop_back();
    list = join(found, ", ") + " and " + list;
  }
  plan.left_alone.push_back("    (leaving alone, installed by cmake --install: remove " + list +
                            " yourself)");
}

void plan_config(Plan& plan) {
  fs::path cfg;
  // When no config path can be worked out, the config is left out of the plan and the rest goes
  // on.
  try {
    cfg = engine::global_config_path();
  } catch (const std::exception&) {
    return;
  }
  std::error_code ec;
  fs::file_status st = fs::symlink_status(cfg, ec);
  if (ec || !fs::exists(st)) return;
  std::optional<receipt::OwnedFile> claim;
  // The loop does not stop at a match, so the last matching record supplies the hash and the path
  // to forget.
  for (const auto& f : receipt::owned_files())
    if (same_form(f.path) == same_form(cfg)) claim = f;
  if (!claim) {
    plan.left_alone.push_back("    (leaving alone, not created by init: " + cfg.string() + ")");
    return;
  }
  // Starts as false so that doubt keeps the file: a link, a file that is not regular and one that
  // cannot be read all end up in the "changed since init" note, as does a differing hash.
  bool unchanged = false;
  if (fs::is_regular_file(st)) {
    try {
      unchanged = util::sha256_hex(util::read_bytes(cfg)) == claim->sha256;
    } catch (const std::exception&) {
    }
  }
  if (!unchanged) {
    plan.left_alone.push_back("    (leaving alone, changed since init: " + cfg.string() + ")");
    return;
  }
  plan.items.push_back({"rm " + cfg.string(), [cfg, c = claim->path] {
                          std::error_code err;
                          fs::remove(cfg, err);  // already gone is no error
                          if (err) return false;
                          receipt::forget_file(c);
                          return true;
                        }});
}

// Whether the receipt still claims anything at all.
bool claims_left() {
  // Asks the receipt afresh, so a call made after the removals sees which claims they dropped.
  return !receipt::owned_models().empty() || receipt::owns_ollama() || !receipt::owned_workspaces().empty() ||
         !receipt::owned_files().empty();
}

bool run_package(const std::vector<std::string>& argv, const provision::Machine& machine) {
  // Pushes out the buffered lines first; otherwise anything the command prints itself could appear
  // ahead of them.
  std::cout.flush();
  return provision::run(argv, machine);
}

}  // namespace

Colour terminal_colour() {
  return ::isatty(STDOUT_FILENO) && !util::env_get("NO_COLOR") ? Colour::yes : Colour::no;
}

// The order of these calls is the order in which items are shown and later carried out: models,
// workspaces, config.
Plan build_plan(const std::string& root, const provision::Machine& machine) {
  Plan plan;
  plan_models(plan, machine);
  plan_workspace(plan, root);
  plan_config(plan);
  return plan;
}

int run(const RunOptions& opts) {
  const Printer p{opts.colour};
  provision::Emit emit = [&p](const std::string& msg, provision::Tone tone, const std::string& hint) {
    std::string text = tone == provision::Tone::ok     ? p.col(msg, "32")
                       : tone == provision::Tone::warn ? p.col(msg, "33")
                                                       : msg;
    if (!hint.empty()) text += " \u2014 " + hint;
    p.line(text);
  };
  const bool yes = opts.yes == Yes::yes;
  // An empty argv means there is no package step. In that case, unless --keep-package was given,
  // the files beside the program are named for the user instead.
  const bool package = opts.keep_package == KeepPackage::no && !opts.package_argv.empty();
  bool failed = false;

  Plan plan = build_plan(opts.root, opts.machine);
  if (opts.keep_package == KeepPackage::no && opts.package_argv.empty())
    plan_installed_files(plan, opts.program);
  std::optional<receipt::OllamaInstall> ollama =
      receipt::owns_ollama() ? receipt::ollama_install() : std::nullopt;
  const fs::path receipt_file = receipt::receipt_path();

  std::vector<std::string> not_ours;
  // Lists models the receipt mentions but does not count as owned. A receipt without a "models"
  // object adds nothing.
  if (auto doc = receipt::load(); doc.contains("models") && doc["models"].is_object())
    for (const auto& [tag, _] : doc["models"].items())
      if (!receipt::owns_model(tag)) not_ours.push_back(tag);
  if (!not_ours.empty())
    plan.left_alone.push_back("    (leaving alone, not ours: " + join(not_ours, ", ") + ")");

  // Notes alone do not count as something to remove. The package step still runs from here under
  // --yes, since it does not depend on the items.
  if (plan.items.empty() && !ollama) {
    p.line("nothing to remove \u2014 no QUORVANE-installed models, workspace, or config found");
    for (const auto& note : plan.left_alone) p.line(p.col(note, "2"));
    if (yes && package && !run_package(opts.package_argv, opts.machine)) {
      p.line(p.col("  ! " + join(opts.package_argv, " "), "33"));
      return 1;
    }
    return 0;
  }

  p.line(p.col("quorvane-uninstall", "1") + (yes ? "" : " \u2014 plan"));
  for (const auto& item : plan.items) p.line("    " + item.description);
  for (const auto& note : plan.left_alone) p.line(p.col(note, "2"));
  if (ollama) {
    // During planning the teardown is called with Execute::no and its answer is ignored; the call
    // that counts comes after the items, with Execute::yes.
    opts.teardown(*ollama, {.emit = emit, .execute = provision::Execute::no, .machine = opts.machine});
  } else if (util::find_executable("ollama")) {
    p.line(p.col("    (Ollama was already on this machine \u2014 left installed)", "2"));
  }
  if (package) p.line("    " + join(opts.package_argv, " "));

  // The dry run ends here, before the first action is called.
  if (!yes) {
    p.line("");
    p.line("  dry run \u2014 nothing removed. Re-run with " + p.col("--yes", "1") +
           (ollama ? " (add --remove-ollama to include Ollama)" : ""));
    return 0;
  }

  // Each item stands on its own: a false answer or an exception marks the run as failed, and the
  // loop moves on to the next.
  for (const auto& item : plan.items) {
    bool ok = false;
    try {
      ok = item.action();
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      p.line(p.col("  \u2713 " + item.description, "32"));
    } else {
      p.line(p.col("  ! " + item.description, "33") + " \u2014 failed; kept in the receipt");
      failed = true;
    }
  }

  // Stays true when --remove-ollama was not given or the teardown answered false; either way the
  // claim and the receipt survive.
  bool ollama_still_ours = ollama.has_value();
  if (ollama && opts.remove_ollama == RemoveOllama::yes &&
      opts.teardown(*ollama, {.emit = emit, .execute = provision::Execute::yes, .machine = opts.machine})) {
    receipt::forget_ollama();
    ollama_still_ours = false;
  }

  std::error_code ec;
  const bool receipt_there = fs::exists(fs::symlink_status(receipt_file, ec));
  // Checked before claims_left, which also counts Ollama, so that the user gets the message naming
  // the flag that finishes the job.
  if (ollama_still_ours) {
    p.line(
        p.col("  \u00b7 receipt kept \u2014 Ollama is still installed and still ours; "
              "`quorvane-uninstall --yes --remove-ollama` finishes the job",
              "2"));
  } else if (claims_left()) {
    p.line(p.col("  \u00b7 receipt kept \u2014 it still claims what was not removed here", "2"));
  } else if (receipt_there) {
    receipt::forget();
    p.line(p.col("  \u2713 rm " + receipt_file.string(), "32"));
  }

  // Runs even when an item failed above; the exit code is then 1 whatever the package command
  // answers.
  if (package && !run_package(opts.package_argv, opts.machine)) {
    p.line(p.col("  ! " + join(opts.package_argv, " "), "33") + " \u2014 failed");
    failed = true;
  }
  return failed ? 1 : 0;
}

int main(const std::vector<std::string>& args, const std::vector<std::string>& package_argv) {
  static const char* USAGE =
      "usage: quorvane-uninstall [-h] [--version] [--yes] [--remove-ollama] [--keep-package]";
  RunOptions opts;
  opts.package_argv = package_argv;
  std::vector<std::string> unknown;
  // Help and version answer as soon as they are reached, so "--bogus --help" prints the help and
  // returns 0. Unknown arguments are collected first, so one error names them together.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::cout
          << USAGE << "\n\n"
          << "Remove QUORVANE: the models it built, the workspaces init created, the global config, Ollama "
             "if QUORVANE installed it, and the package itself when a package manager installed it (files "
             "a cmake --install put in place are listed for you to remove). Anything that was already on "
             "this machine is left alone.\n\n"
          << "options:\n"
          << "  -h, --help       show this help message and exit\n"
          << "  --version        show the program's version number and exit\n"
          << "  --yes            actually remove (without this it only prints the plan)\n"
          << "  --remove-ollama  also tear down Ollama \u2014 only if QUORVANE installed it; asks first\n"
          << "  --keep-package   leave the installed package in place; remove only what init created\n";
      return 0;
    }
    if (a == "--version") {
      std::cout << "quorvane-uninstall " << cli::version() << "\n";
      return 0;
    }
    if (a == "--yes")
      opts.yes = Yes::yes;
    else if (a == "--remove-ollama")
      opts.remove_ollama = RemoveOllama::yes;
    else if (a == "--keep-package")
      opts.keep_package = KeepPackage::yes;
    else
      unknown.push_back(a);
  }
  // Stops before run is called: a mistyped option next to --yes removes nothing.
  if (!unknown.empty()) {
    std::cerr << USAGE << "\nquorvane-uninstall: error: unrecognized arguments: " << join(unknown, " ")
              << "\n";
    return 2;
  }
  opts.colour = terminal_colour();
  std::error_code ec;
  // On Linux this link names the running executable. If it cannot be read, `program` stays empty
  // and no installed files are named.
  if (fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) opts.program = self.string();
  // No argument sets `root`, so it keeps its default and the unrecorded workspace that may be
  // noted is the one in the current folder.
  int rc = run(opts);
  std::cout.flush();
  return rc;
}

}  // namespace quorvane::surfaces::uninstall
