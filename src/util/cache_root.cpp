/*
 * Picks a per-user folder under the temporary directory and vets it before use. cache_dir goes
 * through cache_root, so the root's owner and mode are examined again on each call, before the
 * folder inside it is created.
 */
#include "util/cache_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/env.hpp"
#include "util/errors.hpp"

namespace quorvane::util {

namespace {

// Creates `path` 0700 unless something is there, then checks what is there.
void ensure_private_dir(const std::string& path, bool check_owner) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create " + path);
  struct stat st {};
  // A symbolic link is judged as a link here, so one that points to a directory still fails the
  // next test.
  if (::lstat(path.c_str(), &st) != 0) throw_errno("cannot stat " + path);
  if (!S_ISDIR(st.st_mode)) throw OSError(path + " is not a directory", ENOTDIR);
  if (check_owner) {
    if (st.st_uid != ::geteuid()) throw OSError(path + " is not owned by the current user", EPERM);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw OSError(path + " is writable by group or others", EPERM);
  }
}

}  // namespace

std::string temp_root() {
  auto env = env_get("TMPDIR");
  if (env && !env->empty()) return *env;
  return "/tmp";
}

std::string cache_root(std::string_view prefix) {
  std::string root = temp_root();
  // "/var/tmp/" becomes "/var/tmp", which keeps the join to one slash.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  root += "/";
  root += prefix;
  root += "-" + std::to_string(::geteuid());
  ensure_private_dir(root, true);
  return root;
}

std::string cache_dir(std::string_view prefix, std::string_view name) {
  std::string dir = cache_root(prefix) + "/" + std::string(name);
  // The owner is not asked for here because cache_root has just refused a root that others could
  // write to.
  ensure_private_dir(dir, false);
  return dir;
}

}  // namespace quorvane::util
