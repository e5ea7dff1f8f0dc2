// quorvane-uninstall: removes what the install receipt says this program put on the machine, and nothing
// else. By default it only prints the plan.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/provision.hpp"
#include "runtime/receipt.hpp"

namespace quorvane::surfaces::uninstall {

enum class Yes { no, yes };           // carry the plan out, or only print it
enum class RemoveOllama { no, yes };  // also tear down a model server this program installed
enum class KeepPackage { no, yes };   // leave the installed package in place
enum class Colour { no, yes };

// Colour on a terminal without NO_COLOR.
Colour terminal_colour();

struct RunOptions {
  Yes yes = Yes::no;
  RemoveOllama remove_ollama = RemoveOllama::no;
  KeepPackage keep_package = KeepPackage::no;
  std::string root = ".";                   // the directory whose workspace is looked at; never its parents
  std::vector<std::string> package_argv{};  // removes the installed package; empty: no package step
  Colour colour = Colour::no;
  // This program's own file; in a bin/ folder without a package step, the plan names what a cmake --install
  // put there for the user to remove.
  std::optional<std::string> program{};
  // Tears down a model server this program installed (the prompt and the commands): the provisioning's own;
  // tests hand in theirs.
  std::function<bool(const runtime::receipt::OllamaInstall&, const runtime::provision::UninstallOptions&)>
      teardown = runtime::provision::uninstall_ollama;
  // What the removals ask of the machine (the command runner among it): the real one; tests pass theirs.
  runtime::provision::Machine machine{};
};

// One removal the plan holds: what it shows, and what it does; the action answers whether it succeeded.
struct Item {
  std::string description;
  std::function<bool()> action;
};

// What the plan removes and what it names but leaves alone (as dim notes).
struct Plan {
  std::vector<Item> items;
  std::vector<std::string> left_alone;
};

// Looks only: the owned models, every workspace init recorded that is still a real directory (wherever it is;
// the root's own unrecorded one is named and left alone), and the machine-wide config if init recorded it and
// it is unchanged since.
Plan build_plan(const std::string& root = ".", const runtime::provision::Machine& machine = {});

// Prints the plan and, with Yes::yes, carries it out. 0 when everything asked for was removed (or on a dry
// run), 1 when any removal failed; a failed removal keeps its claim in the receipt.
int run(const RunOptions& opts);

// Parses the command line (the arguments after the program name) and runs; 2 for bad arguments, 0 for help.
int main(const std::vector<std::string>& args, const std::vector<std::string>& package_argv);

}  // namespace quorvane::surfaces::uninstall
