// Whole-file reads: strict UTF-8 with universal newlines, and refusal of anything that is not a regular file.
#include "util/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;
namespace fs = std::filesystem;

TEST(FileRead, ReadTextStrictAndNormalised) {
  testutil::TempDir dir("qv-text-");
  testutil::write_file(dir.path() / "ok.cpp", "int a;\r\nint b;\r");
  testutil::write_file(dir.path() / "bad.cpp", "int \xFF;");
  EXPECT_EQ(read_text(dir.path() / "ok.cpp"), "int a;\nint b;\n");
  EXPECT_THROW(read_text(dir.path() / "bad.cpp"), ValueError);
  EXPECT_THROW(read_text(dir.path() / "missing.cpp"), OSError);
}

// A FIFO blocks an open or a read until a writer comes; /dev/zero never ends. Each call runs in a child with
// an alarm and a memory limit, so a regression fails here instead of hanging or exhausting the machine.
TEST(FileRead, FifosAndDevicesAreRefusedPromptly) {
  testutil::TempDir dir("qv-nonreg-");
  const fs::path fifo = dir.path() / "rows.jsonl";
  const fs::path zero = dir.path() / "zero.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(dir.path() / "a-dir");
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"read a FIFO", [&] { read_bytes(fifo); }},
      {"read a link to /dev/zero", [&] { read_bytes(zero); }},
      {"read a directory", [&] { read_bytes(dir.path() / "a-dir"); }},
      {"append to a FIFO", [&] { append_line(fifo, "{\"a\": 1}\n"); }},
      {"append to a link to /dev/zero", [&] { append_line(zero, "{\"a\": 1}\n"); }},
  };
  for (const Case& c : cases) {
    testutil::ChildEnd end = testutil::run_in_child(
        [&] {
          try {
            c.call();
          } catch (const OSError& e) {
            // The message names the file, so the user knows what to fix.
            return std::string(e.what()).find(dir.str()) != std::string::npos ? 0 : 2;
          }
          return 1;  // no error: a read returned or an append reported success
        },
        std::chrono::seconds(5), 512);
    EXPECT_EQ(end.exit_code, 0) << c.what << ": " << end.describe();
  }
  EXPECT_EQ(read_bytes("/dev/null"), "");  // the null device stays a valid empty input
}
