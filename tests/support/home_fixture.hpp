// A test fixture whose scratch directory is also the current directory, with HOME (dir/home, created) and
// XDG_CONFIG_HOME (dir/xdg, not created) pointed into it, so that nothing reads or writes the real ones.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "temp_dir.hpp"  // same directory: the support library itself only sees its own folder

namespace quorvane::testutil {

class ScratchHomeTest : public ::testing::Test {
 protected:
  explicit ScratchHomeTest(std::string_view prefix = "qv-home-test-") : tmp_(prefix), dir_(tmp_.path()) {}

  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories(dir_ / "home");
    home_.emplace("HOME", (dir_ / "home").c_str());
    xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").c_str());
  }
  void TearDown() override {
    xdg_.reset();
    home_.reset();
    std::filesystem::current_path(old_cwd_);
  }

  TempDir tmp_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::optional<EnvGuard> home_, xdg_;
};

}  // namespace quorvane::testutil
