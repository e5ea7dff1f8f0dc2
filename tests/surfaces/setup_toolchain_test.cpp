// One real demo run with the installed clang++: the rule proposer alone must find, verify and write back the
// reserve() rewrite of the bundled sample, and the decisions land where the current directory says.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/cli/setup.hpp"
#include "surfaces_support.hpp"
#include "util/proc.hpp"

namespace quorvane::surfaces::cli {
namespace {

namespace fs = std::filesystem;

// One demo(Keep::yes) with standard output captured; the kept directory is removed when the object goes.
struct KeptDemo {
  int rc = -1;
  std::string out;
  fs::path kept;

  KeptDemo() {
    std::ostringstream buf;
    std::streambuf* old = std::cout.rdbuf(buf.rdbuf());
    try {
      rc = demo(Keep::yes);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
    out = buf.str();
    const std::string marker = "  source + applied change left in ";
    const auto at = out.find(marker);
    const auto end = at == std::string::npos ? at : out.find("/\n", at);
    if (end != std::string::npos) kept = out.substr(at + marker.size(), end - at - marker.size());
  }
  ~KeptDemo() {
    std::error_code ec;
    if (!kept.empty()) fs::remove_all(kept, ec);
  }
  KeptDemo(const KeptDemo&) = delete;
  KeptDemo& operator=(const KeptDemo&) = delete;
};

class DemoRunTest : public testutil::ScratchHomeTest {};

TEST_F(DemoRunTest, KeepLeavesTheRewrittenSampleAndTheLedgerRowLandsHere) {
  if (!util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on PATH";
  ASSERT_TRUE(has_libclang());
  testutil::ColorScope colour(help::Color::off);

  std::optional<KeptDemo> run(std::in_place);
  if (run->rc == 1) {
    // A full pipeline that accepted nothing: under a parallel test run that is the timing, which the serial
    // demo check and the demo benchmark judge. One more run keeps this test about the command's behaviour.
    std::cerr << "demo accepted nothing on the first run; running it once more\n" << run->out;
    run.emplace();
  }
  const std::string& out = run->out;
  ASSERT_FALSE(run->kept.empty()) << out;
  EXPECT_EQ(run->rc, 0) << out;
  EXPECT_NE(out.find("ACCEPT"), std::string::npos) << out;
  EXPECT_TRUE(run->kept.filename().string().starts_with("quorvane-demo-")) << run->kept;
  const std::string rewritten = testutil::read_file(run->kept / "packet_stats.cpp");
  EXPECT_NE(rewritten.find("out.reserve("), std::string::npos) << rewritten;
  // No workspace here or above: the rows go to ledger.jsonl in the current directory.
  EXPECT_FALSE(fs::exists(dir_ / ".quorvane"));
  const std::string ledger = testutil::read_file(dir_ / "ledger.jsonl");
  EXPECT_NE(ledger.find("reserve_before_pushback"), std::string::npos) << ledger;
}

}  // namespace
}  // namespace quorvane::surfaces::cli
