// The setup commands: the environment check, workspace initialisation and the built-in demo. They print all
// their own lines to standard output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/records.hpp"
#include "runtime/provision.hpp"
#include "surfaces/cli/output.hpp"

namespace quorvane::surfaces::cli {

enum class SetupOutput { human, json };

// The tool probes of the environment check and the demo's prerequisite, and the demo's optimizing run. An
// empty member is the program's own (tests hand in theirs).
struct SetupProbes {
  std::function<std::optional<std::string>(const std::string& name)> which;  // an executable on PATH
  std::function<bool()> has_libclang;
  std::function<std::optional<std::string>()> sanitizer_toolchain;
  std::function<bool()> isolation_available;
  std::function<bool()> memory_cap_available;
  std::function<std::optional<std::string>()> process_bound;  // how candidate runs' processes are bounded
  std::function<std::vector<std::string>()> ccache_prefix;
  std::function<std::vector<std::string>(const std::string& cxx)> fast_linker;
  // The demo's Engine optimize with write-back, given the demo's configuration and the sample's path.
  std::function<std::vector<engine::Verdict>(const engine::Config& config, const std::string& file)> optimize;
};

// Probes every outside tool the pipeline uses and prints one table (or, for json, one object with "ok" and
// "toolchain", a row per tool: "tool", "found", "required", "package"); a tool that is missing names the
// Debian package that provides it, and a probe that fails counts as missing. 0 when every required tool is
// there, else 2.
int verify_setup(SetupOutput output = SetupOutput::human, const Output& io = {},
                 const SetupProbes& probes = {});

// Whether the C++ parser library loads in this process.
bool has_libclang();

struct InitOptions {
  std::optional<std::string> model{};  // the local model tag; none or empty: the configured llm_model
  bool pull = false;
  bool set_global = false;
  bool install_ollama = false;
  // The project directory; none: the current one. The configuration is read from the current directory.
  std::optional<std::string> root{};
  runtime::provision::Machine machine{};  // what provisioning asks of the machine; tests pass their own
};

// Creates or tops up the project workspace, prepares the local model and prints a checklist; 0. The install
// receipt claims only the workspace and the machine-wide file that this call created.
int init_workspace(const InitOptions& opts);

enum class Keep { no, yes };

// Optimizes the bundled sample in a fresh temporary directory with the rule proposer and write-back: 0 when a
// change was accepted, 1 when none was, 2 when clang++ or libclang is missing.
int demo(Keep keep, const SetupProbes& probes = {});

}  // namespace quorvane::surfaces::cli
