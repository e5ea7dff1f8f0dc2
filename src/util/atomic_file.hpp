// Whole-file replacement by write-temp-then-rename, so a reader never sees a half-written file; and the
// unsynced form of the same for build-cache entries.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace quorvane::util {

struct AtomicWriteOptions {
  // FollowLinks::no: a symbolic link at the path is itself replaced by the new file and its target left
  // untouched; for files written to a place the user named, where a planted link must not redirect a write.
  FollowLinks follow = FollowLinks::yes;
  // Last part of the temporary's name (see unique_tmp).
  std::string suffix = "tmp";
  // Called with the temporary's path after it is written and synced, just before the rename. Whatever it
  // throws aborts the write (the temporary is removed and the target left alone); callers use it for a last
  // check of the target and tests use it to inject faults.
  std::function<void(const std::string& tmp_path)> before_rename;
};

// Where a write to `path` lands: symbolic links are followed to their final target (which need not exist).
// Throws OSError on a link loop or an unreadable link.
std::filesystem::path resolve_write_target(const std::filesystem::path& path);

// Replaces the content of `path` with `data`. The temporary lies beside the real (link-resolved, unless
// `opts.follow` says no) target, so the rename never crosses file systems and a link stays a link. A
// directory or another file that is not regular at the target is refused with an error naming the path. An
// existing target keeps its mode bits (and, where the process may set them, its owner and group); a new file
// gets 0666 less the umask. The data is fsynced before the rename and the directory after it. On any failure
// the temporary is removed (only if this call created it), the target keeps its earlier content, and the
// error travels on (OSError for system calls). Returns the path that was actually replaced.
std::filesystem::path atomic_write(const std::filesystem::path& path, std::string_view data,
                                   const AtomicWriteOptions& opts = {});

// Appends `line` (which must end in "\n") to `path`, creating the file (not its directory). One write() on an
// O_APPEND descriptor under an exclusive flock, so lines of concurrent appenders, in this process or others
// that use this call, neither interleave nor split; when the file's last byte is not a line feed (a line cut
// short by an earlier failure) a line feed goes first, so the cut line never swallows this one. Refuses a
// `path` that is not a regular file (a FIFO, a device). Throws OSError.
void append_line(const std::filesystem::path& path, std::string_view line);

// Creates `path` with `data` only when nothing exists there (a dangling symbolic link counts as something):
// the data goes to a temporary sibling created exclusively, is fsynced, and is moved into place by a rename
// that never replaces (a hard link where the file system lacks one). A new file gets 0666 less the umask.
// Returns false, leaving what is there alone, when `path` exists. On failure the temporary is removed and
// OSError thrown.
bool atomic_create(const std::filesystem::path& path, std::string_view data);

// ---- build-cache entries ----
// Written under names unique to the process and thread and published by rename, like the above, but never
// fsynced: an entry lost to a crash is only built again, and a sync per entry would cost more than the cache
// saves.

// Renames the finished file `tmp` to `path`, replacing what is there. When the rename fails `tmp` is removed
// and OSError thrown.
void publish_rename(const std::string& tmp, const std::string& path);

// Writes `data` to a temporary sibling of `path` created exclusively (mode 0600 less the umask) and renames
// it over `path`. Throws OSError, the temporary removed.
void publish_new(const std::string& path, std::string_view data);

// Copies `src` to a temporary sibling of `path` created exclusively, with the permission bits and times of
// `src`, and renames it over `path`. Throws OSError, the temporary removed.
void publish_copy(const std::string& src, const std::string& path);

}  // namespace quorvane::util
