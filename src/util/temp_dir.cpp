#include "util/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "util/cache_root.hpp"
#include "util/errors.hpp"

namespace quorvane::util {

std::string make_temp_dir(std::string_view prefix) {
  std::string root = temp_root();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string templ = root + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw_errno("cannot create a temporary directory in " + root);
  return buf.data();
}

ScopedTempDir::ScopedTempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;  // a directory that cannot be removed is left behind rather than masking what happened
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvane::util
