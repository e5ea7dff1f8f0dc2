// The per-user root of the build caches under the system temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// The system temporary directory: $TMPDIR when set and not empty, else "/tmp". Read on every call, so a
// process (or a test) that changes TMPDIR moves its caches with it.
std::string temp_root();

// "<temp_root>/<prefix>-<uid>", created 0700 when missing (its parent is not created). Throws OSError when it
// cannot be created, or when what is there is not a directory owned by the user (a symbolic link included) or
// is writable by group or others: another user could otherwise plant entries that we would run.
std::string cache_root(std::string_view prefix);

// The folder `name` inside cache_root(prefix), created 0700 when missing; throws OSError as cache_root()
// does, or when `name` exists there and is not a directory.
std::string cache_dir(std::string_view prefix, std::string_view name);

}  // namespace quorvane::util
