#include "util/file_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;

TEST(FileRead, ReadTextStrictAndNormalised) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-text-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "ok.cpp", std::ios::binary) << "int a;\r\nint b;\r";
    std::ofstream(dir / "bad.cpp", std::ios::binary) << "int \xFF;";
  }
  EXPECT_EQ(read_text(dir / "ok.cpp"), "int a;\nint b;\n");
  EXPECT_THROW(read_text(dir / "bad.cpp"), ValueError);
  EXPECT_THROW(read_text(dir / "missing.cpp"), OSError);
  std::filesystem::remove_all(dir);
}
