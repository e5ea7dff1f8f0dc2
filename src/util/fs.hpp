// File-system helpers shared by every writer that publishes by write-then-rename.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorvane::util {

// "<path>.<pid>.<tid>.<suffix>": a sibling name unique per process and thread. Creates nothing.
std::string unique_tmp(std::string_view path, std::string_view suffix = "tmp");

// The calling thread's kernel thread id.
long current_tid() noexcept;

// Whether anything, a dangling symbolic link included, exists at `path`.
bool exists_no_follow(const std::string& path) noexcept;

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
