// The setup commands: the environment check, workspace initialisation and the built-in demo. They print all
// their own lines to standard output.
#pragma once

#include <optional>
#include <string>

#include "surfaces/cli/output.hpp"

namespace quorvane::surfaces::cli {

enum class SetupOutput { human, json };

// Probes every outside tool the pipeline uses and prints one table (or, for json, one object with "ok" and
// "toolchain", a row per tool: "tool", "found", "required", "package"); a tool that is missing names the
// Debian package that provides it, and a probe that fails counts as missing. 0 when every required tool is
// there, else 2.
int verify_setup(SetupOutput output = SetupOutput::human, const Output& io = {});

// Whether the C++ parser library loads in this process.
bool has_libclang();

struct InitOptions {
  std::optional<std::string> model{};  // the local model tag; none or empty: the configured llm_model
  bool pull = false;
  bool set_global = false;
  bool install_ollama = false;
  // The project directory; none: the current one. The configuration is read from the current directory.
  std::optional<std::string> root{};
};

// Creates or tops up the project workspace, prepares the local model and prints a checklist; 0. The install
// receipt claims only the workspace and the machine-wide file that this call created.
int init_workspace(const InitOptions& opts);

enum class Keep { no, yes };

// Optimizes the bundled sample in a fresh temporary directory with the rule proposer and write-back: 0 when a
// change was accepted, 1 when none was, 2 when clang++ or libclang is missing.
int demo(Keep keep);

}  // namespace quorvane::surfaces::cli
