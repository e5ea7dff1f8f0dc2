#include "util/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/cache_root.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/paths.hpp"

namespace quorvane::util {

void settle_temp_root() {
  auto env = env_get("TMPDIR");
  if (!env || env->empty()) return;
  std::error_code ec;
  std::string abs = absolute_lexical(*env, current_dir());
  std::filesystem::path canon = std::filesystem::weakly_canonical(*env, ec);
  if (!ec && canon.is_absolute()) abs = normpath(canon.string());
  ::setenv("TMPDIR", abs.c_str(), 1);
}

bool programs_may_run(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return true;  // a folder that is not there fails on its own words
  return (st.f_flag & ST_NOEXEC) == 0;
}

std::optional<std::string> no_space_in_temp(std::string_view text) {
  if (text.find("No space left on device") == std::string_view::npos) return std::nullopt;
  return "no space left in TMPDIR " + temp_root() + "; free some space or point TMPDIR elsewhere";
}

std::string make_temp_dir(std::string_view prefix) {
  std::string root = temp_root();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string templ = root + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw_errno("cannot create a temporary directory in " + root);
  return buf.data();
}

ScopedTempDir::ScopedTempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {
  // The mark only once the lock is held, so that a sweep never takes a new folder for a dead one. Without
  // either the folder is simply never swept.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fchmod(fd.get(), S_ISVTX | S_IRWXU) == 0)
    lock_ = std::move(fd);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;  // a directory that cannot be removed is left behind rather than masking what happened
  std::filesystem::remove_all(path_, ec);
}  // the lock goes after the folder

void sweep_dead_temp_dirs() {
  const std::string root = temp_root();
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  DIR* list = ::fdopendir(::dup(dir.get()));
  if (list == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list))
    if (std::string_view(e->d_name).starts_with("quorvane-")) names.emplace_back(e->d_name);
  ::closedir(list);
  for (const std::string& name : names) {
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Exactly the mark: the machine-wide CPU lock folder is sticky too, but open to everyone.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != (S_ISVTX | S_IRWXU))
      continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner lives
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root) / name, ec);
  }
}

}  // namespace quorvane::util
