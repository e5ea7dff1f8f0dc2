// Scratch directories, environment overrides and whole-file helpers shared by the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testutil {

// A fresh directory "<system temp dir>/<prefix>XXXXXX" (its canonical path), removed with everything in it
// when the object goes; a failure to remove it is ignored. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, for a null value, unsets) one environment variable for a scope and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Makes `dir` the current directory for a scope and returns to the previous one afterwards.
class CwdScope {
 public:
  explicit CwdScope(const std::filesystem::path& dir);
  ~CwdScope();
  CwdScope(const CwdScope&) = delete;
  CwdScope& operator=(const CwdScope&) = delete;

 private:
  std::filesystem::path old_;
};

// The whole content of `p`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Replaces the content of `p` with `data`, creating its parent directories first.
void write_file(const std::filesystem::path& p, std::string_view data);

}  // namespace quorvane::testutil
