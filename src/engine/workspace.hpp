// The per-project .quorvane/ workspace: finding it by walking up, the paths of the stores inside it, creating
// it, git-ignoring it, its model pointer, and the scaffolded project and machine-wide configuration files.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::engine::workspace {

inline constexpr std::string_view DIRNAME = ".quorvane";

// What a start did with the originals that a killed run's source swaps left saved in the workspace: how many
// files got their original bytes back, and one sentence for every saved copy it left in place (the file
// changed since, the copy unreadable, the write failed, or a run in progress holds the project), naming the
// file and the copy.
struct SwapRecovery {
  int restored = 0;
  std::vector<std::string> kept{};
};

// The nearest .quorvane directory at `start` (empty: the current directory) or above it, canonical. The walk
// stops after the home directory when it starts inside it, else at the filesystem root; none when not found.
std::optional<std::filesystem::path> find(const std::filesystem::path& start = {});

// The ledger file: absolute inside the workspace, else the bare "ledger.jsonl" (current directory).
std::string ledger_path(const std::filesystem::path& start = {});

// The rewrite-cache file inside the workspace; none without a workspace.
std::optional<std::string> cache_path(const std::filesystem::path& start = {});

// The directory of the regression floors inside the workspace; none without a workspace.
std::optional<std::string> baselines_path(const std::filesystem::path& start = {});

// The parsed model pointer of `ws`; an empty object when it is missing, unreadable, not JSON or not an
// object.
nlohmann::ordered_json read_model(const std::filesystem::path& ws);

// Writes the model pointer {"model", "host"} into the existing directory `ws`, replacing it atomically.
// Throws ValueError for a value that is not UTF-8, OSError when the write fails.
void write_model(const std::filesystem::path& ws, std::string_view model, std::string_view host);

// Creates what is missing of root/.quorvane (baselines/, cache/, an empty ledger, the model pointer) without
// touching what exists. Returns {"workspace": text, "existed": bool, "model": pointer}. Throws OSError when
// `root` is missing or .quorvane under it is not a directory.
nlohmann::ordered_json init(const std::filesystem::path& root, std::string_view model, std::string_view host);

// Adds ".quorvane/" to root/.gitignore unless a line already names it; true when it added the entry.
bool gitignore_add(const std::filesystem::path& root = ".");

// Writes root/.quorvane.toml when nothing exists there; true when it wrote the file. `proposer` is its
// "model" setting: "local", or "rules" while no model server lists `model`.
bool write_starter_config(const std::filesystem::path& root, std::string_view model, std::string_view host,
                          std::string_view proposer = "local");

// Writes the machine-wide file (see global_config_path) when absent, creating its directory; returns its
// path. `proposer` as for the starter config.
std::filesystem::path write_global_config(std::string_view model, std::string_view host,
                                          std::string_view proposer = "local");

}  // namespace quorvane::engine::workspace
