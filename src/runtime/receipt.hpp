// The install receipt: what this program itself put on the machine (the model server, models it pulled or
// built, the workspaces and files `init` created), so that the uninstaller removes exactly that. A missing or
// broken receipt claims nothing, which is the safe reading; writing it never fails from the caller's side.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::runtime::receipt {

// "$XDG_STATE_HOME/quorvane/installed.json" ($XDG_STATE_HOME when set and not empty, else "~/.local/state").
std::filesystem::path receipt_path();

// The whole document; an empty object when the file is missing, unreadable, not UTF-8, not JSON or not a JSON
// object. Never throws.
nlohmann::ordered_json load();

// How a record is stamped and written: the system clock and a plain atomic write, unless given otherwise.
struct Writing {
  std::function<std::string()> now{};  // the record's time; none: the system clock, in UTC
  // Runs on the temporary's path just before the save renames it into place; whatever it throws aborts that
  // save (which, like every save, fails quietly).
  std::function<void(const std::string&)> before_rename{};
};

// What the model server's installer added, as recorded when this program ran it.
struct OllamaInstall {
  std::string at;                         // when it was installed
  std::string command;                    // the installer command as shown and run
  std::optional<std::string> executable;  // absolute path of the `ollama` program it installed
  bool user_existed = false;              // the `ollama` user was there before the installer ran
  bool group_existed = false;             // the `ollama` group was there before the installer ran
  bool unit_existed = false;              // the service unit was there before the installer ran
};

// Records that this program installed the model server, replacing any earlier record whole; `at` is set to
// the current time.
void record_ollama_install(const OllamaInstall& installed, const Writing& writing = {});

// How a model came to be on the machine through this program.
struct ModelRecord {
  std::optional<std::string> created_from;  // built as a re-tag of this base (ignored when empty)
  bool pulled = false;                      // downloaded by this program
};

// Adds or refreshes the entry of `tag`; flags of earlier records stay. With neither marker only the time is
// written.
void record_model(const std::string& tag, const ModelRecord& how = {}, const Writing& writing = {});

// The workspace directory `init` created.
void record_workspace(const std::filesystem::path& dir, const Writing& writing = {});
// A file `init` created, with the SHA-256 of what it wrote (so a file edited since is recognised).
void record_file(const std::filesystem::path& file, const std::string& sha256, const Writing& writing = {});

// `tag` was pulled or built by this program.
bool owns_model(const std::string& tag);
// Owned tags: re-tags first, then pulled ones, each group in the order first recorded (a derived tag goes
// before its base).
std::vector<std::string> owned_models();
// The model server was installed by this program.
bool owns_ollama();
// The recorded installation of the model server, when this program made it.
std::optional<OllamaInstall> ollama_install();

struct OwnedFile {
  std::string path;
  std::string sha256;
};
std::vector<std::string> owned_workspaces();
std::vector<OwnedFile> owned_files();

// Drop one claim once the uninstaller has removed what it names; the other claims stay.
void forget_model(const std::string& tag, const Writing& writing = {});
void forget_ollama(const Writing& writing = {});
void forget_workspace(const std::filesystem::path& dir, const Writing& writing = {});
void forget_file(const std::filesystem::path& file, const Writing& writing = {});

// Deletes the receipt; quiet when it is absent. Its directory stays.
void forget();

}  // namespace quorvane::runtime::receipt
