// Making the configured local model usable through the local model server: the recipes of our own tags, the
// status-line convention, foreground commands and the consent prompt, installing and tearing down the server
// after consent, and ensuring the model (pull, or pull the base and re-tag). Everything it pulls, builds or
// installs itself goes into the install receipt; nothing here touches the terminal but the prompt.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/llm.hpp"
#include "runtime/receipt.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::runtime::provision {

// ---- recipes ----

// The recipe's file name: the tag's family (the text before its first ':') and ".Modelfile".
std::string modelfile_name(std::string_view tag);
// The recipe of the tag's family, exact and case-sensitive; none for a model that is not ours.
std::optional<std::string> modelfile_text(std::string_view tag);
// The tag is one of ours: built by re-tagging rather than pulled. Part of the provisioning interface; the
// re-tag path itself reads modelfile_text.
bool has_bundled_modelfile(std::string_view tag);
// The base model the tag's recipe builds on (the value of its first FROM line); none when not ours.
std::optional<std::string> base_model(std::string_view tag);

// The tag's recipe written to a private temporary directory ("quorvane-modelfile-...") for the life of the
// object; no path, and nothing created, for a tag that is not ours. Throws OSError when the directory or the
// file cannot be made (the directory is removed first). Removal errors are ignored.
class BundledModelfile {
 public:
  explicit BundledModelfile(std::string_view tag);
  BundledModelfile(const BundledModelfile&) = delete;
  BundledModelfile& operator=(const BundledModelfile&) = delete;

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

 private:
  std::optional<util::ScopedTempDir> dir_;
  std::optional<std::filesystem::path> path_;
};
BundledModelfile bundled_modelfile(std::string_view tag);

// A tag that may be handed to the `ollama` client: it starts with a letter or a digit (so it can never read
// as an option) and holds no blank or control character.
bool valid_model_tag(std::string_view tag);

// ---- status lines, commands, consent ----

// What kind of status line it is; callers colour ok green and warn yellow.
enum class Tone { plain, ok, warn };
// Sink for status lines: the line, its kind, and an optional remark shown after it.
using Emit = std::function<void(const std::string& msg, Tone tone, const std::string& hint)>;

// Prints `msg` to standard output, followed by " — " and `hint` when there is one; no colour.
void plain_emit(const std::string& msg, Tone tone = Tone::plain, const std::string& hint = "");

// What provisioning asks of the machine: the server probe, the PATH search, the command runner, the pause,
// the installer download and its address and pinned digest. An unset member is the real one; tests pass
// their own.
struct Machine {
  std::function<OllamaStatus(const std::string& base_url, const std::string& model, double timeout)> probe{};
  std::function<std::optional<std::string>(const std::string& name)> which{};
  std::function<int(const std::vector<std::string>& argv)> runner{};  // exit status; throw SpawnError to fail
  std::function<void(std::chrono::milliseconds)> sleeper{};
  std::function<bool(const std::string& url, const std::string& dest)> download{};
  std::optional<std::string> installer_url{};
  std::optional<std::string> installer_sha256{};
};

// Runs `argv` in the foreground without a shell (output not captured, no time-out); true exactly when it
// exits with status 0. A program that cannot be started gives false.
bool run(const std::vector<std::string>& argv, const Machine& machine = {});

// Asks `question` on standard output and reads one answer; true only for "y" or "yes" (any case, surrounding
// blanks ignored). Without a terminal on standard input it asks nothing and answers false; end of input or
// Ctrl-C prints an empty line and answers false.
bool confirm(const std::string& question);

// ---- the model server ----

// The vendor's installer script. It is downloaded to a private file and run with `sh`, never piped.
inline constexpr std::string_view INSTALLER_URL = "https://ollama.com/install.sh";
// SHA-256 the downloaded installer must have; empty: the vendor changes it too often to pin, the digest is
// only shown with the plan.
inline constexpr std::string_view INSTALLER_SHA256 = "";
// Where the service unit of the installed server lives.
inline constexpr std::string_view OLLAMA_UNIT = "/etc/systemd/system/ollama.service";

// The installer command as shown to the user and recorded, and whether this program may run it itself.
std::pair<std::string, bool> install_command();

struct InstallOptions {
  Emit emit = plain_emit;
  double timeout = 2.0;  // seconds per probe of the server
  Machine machine{};
};

// Shows the plan and the installer's SHA-256, asks, runs it, records what it added in the install receipt,
// then waits (at most 15 probes, a pause of 1 s after each miss) for the server at `base_url`. True only when
// the server answers at the end. Declined, no terminal, a failed download, a digest that differs from a
// pinned one, or a failed installer: false and nothing recorded.
bool install_ollama(const std::string& base_url, const InstallOptions& opts = {});

// The teardown of a server this program installed, as argument vectors run without a shell: the service unit
// (stop, disable, remove, reload) unless it was there before, the recorded executable, and the user and group
// unless they were there before. The executable is left out when it is not recorded, not absolute, or not a
// regular file.
std::vector<std::vector<std::string>> uninstall_commands(const receipt::OllamaInstall& installed);

enum class Execute { no, yes };
struct UninstallOptions {
  Emit emit = plain_emit;
  Execute execute = Execute::no;  // no: only show the plan
  Machine machine{};
};

// Shows the teardown plan; with Execute::yes and consent runs every command, each even after an earlier one
// failed. True only when it ran, every command succeeded and nothing recorded had to be left. Neither reads
// nor changes the receipt: the caller decides what it owns and what to forget.
bool uninstall_ollama(const receipt::OllamaInstall& installed, const UninstallOptions& opts = {});

// ---- ensuring the local model ----

struct Provisioned {
  std::string model;  // the tag to configure: the one asked for when usable, else the best fallback
  bool ready;         // the model server at the configured address lists `model` now
  bool built;         // this call created the re-tag
  bool operator==(const Provisioned&) const = default;
};

enum class Pull { no, yes };
enum class InstallServer { no, yes };

struct EnsureOptions {
  Pull pull = Pull::no;                       // downloads are allowed
  InstallServer install = InstallServer::no;  // offer to install a missing server
  Emit emit = plain_emit;
  double timeout = 2.0;  // seconds per probe; pulls and builds have none
  Machine machine{};
};

// Makes `tag` usable through the server at `base_url`: present already, pulled (a model not ours), or built
// from its recipe after pulling the base once. Every failure degrades to a record naming the base model
// (ours) or the tag itself; it never throws but for an error making the temporary recipe.
Provisioned ensure_local_model(const std::string& base_url, const std::string& tag,
                               const EnsureOptions& opts = {});

}  // namespace quorvane::runtime::provision
