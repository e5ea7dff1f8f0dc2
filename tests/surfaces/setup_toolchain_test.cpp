// One real demo run with the installed clang++: the rule proposer alone must find, verify and write back the
// reserve() rewrite of the bundled sample, and the decisions land where the current directory says.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/cli/setup.hpp"
#include "surfaces_support.hpp"
#include "util/proc.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;

class DemoRunTest : public testutil::ScratchHomeTest {};

TEST_F(DemoRunTest, KeepLeavesTheRewrittenSampleAndTheLedgerRowLandsHere) {
  if (!util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on PATH";
  ASSERT_TRUE(has_libclang());

  testutil::ColorScope colour(help::Color::off);
  std::ostringstream buf;
  std::streambuf* old = std::cout.rdbuf(buf.rdbuf());
  int rc = -1;
  try {
    rc = demo(Keep::yes);
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  const std::string out = buf.str();

  const std::string marker = "  source + applied change left in ";
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const auto end = out.find("/\n", at);
  ASSERT_NE(end, std::string::npos) << out;
  const fs::path kept = out.substr(at + marker.size(), end - at - marker.size());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{kept};

  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ACCEPT"), std::string::npos) << out;
  EXPECT_TRUE(kept.filename().string().starts_with("quorvane-demo-")) << kept;
  const std::string rewritten = testutil::read_file(kept / "packet_stats.cpp");
  EXPECT_NE(rewritten.find("out.reserve("), std::string::npos) << rewritten;
  // No workspace here or above: the rows go to ledger.jsonl in the current directory.
  EXPECT_FALSE(fs::exists(dir_ / ".quorvane"));
  const std::string ledger = testutil::read_file(dir_ / "ledger.jsonl");
  EXPECT_NE(ledger.find("reserve_before_pushback"), std::string::npos) << ledger;
}

}  // namespace
}  // namespace quorvane::surfaces::cli
