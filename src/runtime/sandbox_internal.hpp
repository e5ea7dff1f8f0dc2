// The pieces of a sandboxed run that its tests check one by one: the layer prefixes, the full
// command line and the environment of an isolated run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::runtime::detail {

// The user id an isolated run has inside its user namespace, when the kernel lets bubblewrap create one.
inline constexpr int SANDBOX_UID = 65534;

// systemd-run in front of a command, capping it at `mem_mb` megabytes; empty when the layer is unusable.
std::vector<std::string> memcap_prefix(int mem_mb);

// Files and directories under a directory that users other than their owner cannot read (or, for a
// directory, enter); nothing below a listed directory is listed. Links are not followed.
struct HiddenEntries {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};
HiddenEntries unreadable_by_others(const std::string& root);

// bubblewrap in front of `cmd`, without capabilities and, where the kernel allows, as SANDBOX_UID in a user
// namespace. The system directories are read-only; for a root caller what others may not read in /etc is
// covered (a file by /dev/null, a directory by an empty read-only one). Every absolute argument that exists
// is bound read-only by itself (a file alone, a directory alone), and `cwd` read-write unless it is an
// argument's directory, which stays read-only. Paths are resolved through their links first, so a link to "/"
// never exposes the host's root; an argument spelled through a link outside the system directories is
// reachable by that spelling too. With `host_read_only`, the whole host shows read-only underneath and those
// folders are bound writable. Empty when `cmd` is empty or the layer is unusable.
std::vector<std::string> isolate_prefix(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::vector<std::string>>& host_read_only = {});

// The command line a runner under `policy` starts for `cmd` under `opts`.
std::vector<std::string> full_command(const RunPolicy& policy, const std::vector<std::string>& cmd,
                                      const RunOptions& opts);

// Removes the run cgroups under `parent` that a process of ours left when it died before removing them
// (named "quorvane-PID-N", PID no longer alive); those of live processes, and anything else, stay.
void sweep_stale_cgroups(const std::string& parent);

// Whether systemd-run --user's two variables pass into an isolated environment.
enum class UserSession { excluded, included };

// The environment of an isolated run: an allow-list of the caller's (search path, locale, temporary
// directory, sanitizer options) with HOME at the work directory. Nothing else (keys, tokens) passes, except
// that with a user session the two variables systemd-run --user needs to reach the user manager pass too.
std::vector<std::string> isolated_environment(const std::optional<std::string>& cwd,
                                              UserSession session = UserSession::excluded);

}  // namespace quorvane::runtime::detail
