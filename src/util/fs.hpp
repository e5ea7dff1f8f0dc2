// File-system helpers shared by every writer that publishes by write-then-rename.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace quorvane::util {

// "<path>.<pid>.<tid>.<suffix>": a sibling name unique per process and thread. Creates nothing.
std::string unique_tmp(std::string_view path, std::string_view suffix = "tmp");

// Removes the regular files in `dir` named as unique_tmp names them with `suffix`
// ("<name>.<pid>.<tid>.<suffix>") whose process is gone: what a writer killed between creating and renaming
// its temporary left behind. Another live process's temporaries, and this process's, are left alone. Errors
// are ignored: this is tidying only.
void remove_orphan_temporaries(const std::filesystem::path& dir, std::string_view suffix);

// The calling thread's kernel thread id.
long current_tid() noexcept;

// Whether a symbolic link counts by itself or by what it points to.
enum class FollowLinks { no, yes };

// Whether anything exists at `path`: with FollowLinks::no a dangling symbolic link counts, with
// FollowLinks::yes only an existing final target does. Errors (a search permission denied) count as absent.
bool exists(const std::filesystem::path& path, FollowLinks follow = FollowLinks::no) noexcept;

// Why a write to `name` under the folder `root` could leave it, or none when it stays inside: `name` is read
// one component at a time from `root` without following links, so an absolute name, a ".." component, a
// symbolic link on the way ("is beyond a symbolic link") or at the name itself ("is a symbolic link") each
// give a reason. A component that does not exist ends the walk without one: nothing beyond it can be a link.
std::optional<std::string> leaves_root(const std::string& root, const std::string& name);

// Opens `path` with `flags` (O_CLOEXEC and O_NONBLOCK added, `mode` for O_CREAT) and refuses anything that is
// not a regular file or the null device: a FIFO or another device would block a reader for ever, feed it
// without end, or swallow what is written while the writer believes it stored. The open never blocks;
// O_NONBLOCK is cleared again once the file is known to be regular. Throws OSError "<what> <path>: ...".
UniqueFd open_regular(const std::filesystem::path& path, int flags, const std::string& what,
                      mode_t mode = 0666);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Throws OSError "cannot write <what>".
void write_all(int fd, std::string_view data, const std::string& what);

// Opens `path` for writing, created exclusively with `mode` (less the umask). A leftover of the same name can
// only come from an earlier process that had our pid and tid and died mid-write; it is removed once. Throws
// OSError "cannot create <path>".
int open_exclusive(const std::string& path, mode_t mode);

// Replaces the content of `path` in place (created 0644 less the umask when missing): for scratch files in a
// directory of our own, where nobody reads a half-written file. Throws OSError.
void overwrite_file(const std::string& path, std::string_view data);

}  // namespace quorvane::util
