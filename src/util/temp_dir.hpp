// Scoped temporary directories under the system temporary directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace quorvane::util {

// Sets TMPDIR, when it is set and not empty, to its absolute form with links and ".." resolved (as far as
// the folder exists), so that programs started in other folders and inside the sandbox find the same
// folder. Called once, at program start.
void settle_temp_root();

// Whether programs may run from files in `dir`: false when its file system is mounted noexec.
bool programs_may_run(const std::string& dir);

// The words for a build whose error output `text` says it ran out of space, which is TMPDIR's and not the
// code's: "no space left in TMPDIR <folder>; ...". None for any other failure.
std::optional<std::string> no_space_in_temp(std::string_view text);

// A fresh private directory "<temp_root>/<prefix>XXXXXX" made by mkdtemp, kept. Throws OSError when it cannot
// be made.
std::string make_temp_dir(std::string_view prefix);

// A fresh directory "<temp_root>/<prefix>XXXXXX" made by mkdtemp, removed with its contents when the object
// is destroyed. Throws OSError when it cannot be made. While the object lives it holds an flock on the
// directory, and the directory's mode is 01700 (set once the lock is held): what tells a later
// process, after this one was killed, that the folder is a scoped one whose owner is gone.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  UniqueFd lock_;
};

// Removes the scoped temporary directories ("quorvane-*" in temp_root(), ours, marked as ScopedTempDir marks
// them) whose owner is gone: a run or daemon killed before it could remove them. A live owner's lock keeps
// its folder; kept folders (make_temp_dir) carry no mark and stay. Errors are ignored: this is tidying only.
void sweep_dead_temp_dirs();

}  // namespace quorvane::util
