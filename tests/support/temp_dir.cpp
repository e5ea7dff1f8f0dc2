/*
 * Gives tests scoped changes to the file system, the environment and the current directory, each
 * made in a constructor and undone in the matching destructor, along with two helpers that read
 * and write whole files.
 */
#include "temp_dir.hpp"  // same directory: the support library itself only sees its own folder

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorvane::testutil {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary directory " + templ);
  // Resolves symbolic links in the system's temporary path, so that path() agrees with what
  // current_path() reports once a test has moved into the directory.
  path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  // Copied at once, because the pointer from getenv() may not survive the setenv() or unsetenv()
  // below; old_ stays disengaged when the variable was not set, which tells the destructor to
  // unset it.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

CwdScope::CwdScope(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

CwdScope::~CwdScope() {
  std::error_code ec;
  // The error_code overload keeps a failed return from throwing out of the destructor.
  fs::current_path(old_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace quorvane::testutil
