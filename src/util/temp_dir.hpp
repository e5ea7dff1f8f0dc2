// Scoped temporary directories under the system temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// A fresh private directory "<temp_root>/<prefix>XXXXXX" made by mkdtemp, kept. Throws OSError when it cannot
// be made.
std::string make_temp_dir(std::string_view prefix);

// A fresh directory "<temp_root>/<prefix>XXXXXX" made by mkdtemp, removed with its contents when the object
// is destroyed. Throws OSError when it cannot be made.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace quorvane::util
