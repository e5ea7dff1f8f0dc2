// The shared pair build: what it compiles, with which flags, and what a decision's context remembers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"

namespace perf = quorvane::adapters::performance;
namespace build = quorvane::adapters::cpp::build;
using quorvane::engine::VerifyCtx;

namespace {

// Records every build; a program text containing "BROKEN" fails.
struct Recorder {
  std::mutex m;
  std::vector<build::BuildRequest> reqs;
  std::vector<std::thread::id> threads;

  perf::detail::Builders builders() {
    return {.compile = [this](const build::BuildRequest& r) {
      std::lock_guard lock(m);
      reqs.push_back(r);
      threads.push_back(std::this_thread::get_id());
      const bool ok = r.source_code.find("BROKEN") == std::string::npos;
      return build::Artifact{r.out_path, ok, ok ? "" : "x.cpp:1:2: error: broken"};
    }};
  }
};

// Without a dialect of its own the builds take the first single-file dialect.
std::vector<std::string> opt_flags() {
  return {build::single_file_dialects(quorvane::runtime::sandbox_runner()).front(), "-O2", "-pthread"};
}

// The builds are the fake's; the dialect probe is the machine's. A bound of its own, which every build takes.
constexpr int PAIR_BUILD_TIMEOUT_SEC = 300;
const perf::RunSetup& pair_setup() {
  static const perf::RunSetup setup{quorvane::testutil::real_runner(), PAIR_BUILD_TIMEOUT_SEC};
  return setup;
}

}  // namespace

TEST(PairBuild, WithoutContextBuildsBothEveryTimeWithBaseFlags) {
  Recorder rec;
  perf::testing::ScopedBuilders guard(rec.builders());
  for (int i = 0; i < 2; ++i) {
    auto [a, b] = perf::get_or_build_pair(pair_setup(), nullptr, "/wd", "A", "orig", "B", "var");
    EXPECT_EQ(a.binary_path, "/wd/orig");
    EXPECT_EQ(b.binary_path, "/wd/var");
  }
  ASSERT_EQ(rec.reqs.size(), 4u);
  for (const auto& r : rec.reqs) {
    EXPECT_EQ(r.flags, opt_flags());
    EXPECT_TRUE(r.link_inputs.empty());
    EXPECT_EQ(r.workdir, "/wd");
    EXPECT_EQ(r.cxx, build::CXX);
    EXPECT_EQ(r.timeout_sec, PAIR_BUILD_TIMEOUT_SEC);
  }
}

TEST(PairBuild, ContextRemembersBothSidesFailuresIncluded) {
  Recorder rec;
  perf::testing::ScopedBuilders guard(rec.builders());
  VerifyCtx ctx{
      .workdir = "/wd", .extra_cflags = {"-Iinc", "-DX=1"}, .link_inputs = {"lib.a"}, .opt_flags = {"-O3"}};
  auto [a1, b1] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "BROKEN", "var");
  ASSERT_EQ(rec.reqs.size(), 2u);
  // The two builds run side by side, so their recording order is not fixed; the results keep argument order.
  EXPECT_TRUE(a1.build_ok);
  EXPECT_EQ(a1.binary_path, "/wd/orig");
  EXPECT_EQ(b1.binary_path, "/wd/var");
  std::vector<std::string> want = opt_flags();
  want.insert(want.end(), {"-Iinc", "-DX=1", "-O3"});
  for (const auto& r : rec.reqs) {
    EXPECT_EQ(r.flags, want);
    EXPECT_EQ(r.link_inputs, std::vector<std::string>{"lib.a"});
  }
  EXPECT_FALSE(b1.build_ok);

  // Same texts: nothing is built, the failed build comes back as it was.
  auto [a2, b2] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "BROKEN", "var");
  EXPECT_EQ(rec.reqs.size(), 2u);
  EXPECT_TRUE(a2.build_ok);
  EXPECT_FALSE(b2.build_ok);
  EXPECT_EQ(b2.stderr, b1.stderr);

  // Only the rewrite changed: that side alone, on the calling thread.
  auto [a3, b3] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "C", "var");
  ASSERT_EQ(rec.reqs.size(), 3u);
  EXPECT_EQ(rec.reqs[2].source_code, "C");
  EXPECT_EQ(rec.threads[2], std::this_thread::get_id());
  EXPECT_TRUE(b3.build_ok);
}

TEST(PairBuild, IdenticalTextsBuildBothOnceThenShareOneArtifact) {
  Recorder rec;
  perf::testing::ScopedBuilders guard(rec.builders());
  VerifyCtx ctx{.workdir = "/wd"};
  auto [a, b] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "S", "orig", "S", "var");
  EXPECT_EQ(rec.reqs.size(), 2u);
  EXPECT_EQ(a.binary_path, "/wd/orig");
  EXPECT_EQ(b.binary_path, "/wd/var");
  auto [a2, b2] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "S", "orig", "S", "var");
  EXPECT_EQ(rec.reqs.size(), 2u);
  EXPECT_EQ(a2.binary_path, "/wd/var");
  EXPECT_EQ(b2.binary_path, "/wd/var");
}

TEST(PairBuild, BuildErrorStoresNothing) {
  int calls = 0;
  perf::testing::ScopedBuilders guard({.compile = [&](const build::BuildRequest& r) -> build::Artifact {
    ++calls;
    if (r.source_code == "THROW") throw std::runtime_error("no compiler");
    return {r.out_path, true, ""};
  }});
  VerifyCtx ctx{.workdir = "/wd"};
  EXPECT_THROW(perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "THROW", "var"),
               std::runtime_error);
  EXPECT_TRUE(ctx.cache.empty());
}

// A build that ran out of time says nothing of its program: the next caller builds it again instead of
// reading a failure.
TEST(PairBuild, ATimeOutIsNotRemembered) {
  Recorder rec;
  int slow = 1;  // the first build of "SLOW" runs out of time
  perf::testing::ScopedBuilders guard({.compile = [&](const build::BuildRequest& r) -> build::Artifact {
    std::lock_guard lock(rec.m);
    rec.reqs.push_back(r);
    if (r.source_code == "SLOW" && slow-- > 0)
      return {r.out_path, false, "the build used its 120 s of compiler CPU", true};
    return {r.out_path, true, ""};
  }});
  VerifyCtx ctx{.workdir = "/wd"};
  auto [a1, b1] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "SLOW", "var");
  EXPECT_TRUE(a1.build_ok);
  EXPECT_TRUE(b1.timed_out);
  EXPECT_EQ(ctx.cache.count("SLOW"), 0u);
  auto [a2, b2] = perf::get_or_build_pair(pair_setup(), &ctx, "/wd", "A", "orig", "SLOW", "var");
  ASSERT_EQ(rec.reqs.size(), 3u);  // the original came from the cache, the rewrite was built again
  EXPECT_EQ(rec.reqs[2].source_code, "SLOW");
  EXPECT_TRUE(b2.build_ok);
}

TEST(PairBuild, TimeOutWordsNameTheBuildAndTheLimit) {
  struct Row {
    std::string stderr_text;
    const char* what;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"the build used its 120 s of compiler CPU", "build of the rewrite",
       "the build of the rewrite used its 120 s of compiler CPU"},
      {"the build used its 600 s of wall time", "ASan/UBSan build of the original",
       "the ASan/UBSan build of the original used its 600 s of wall time"},
      // A fake or older artifact without the limit's words still reads as a time-out, never as a failure.
      {"", "ThreadSanitizer build of the rewrite",
       "the ThreadSanitizer build of the rewrite ran out of time"},
  };
  for (const auto& r : rows) {
    const build::Artifact a{"/wd/var", false, r.stderr_text, true};
    EXPECT_EQ(perf::timed_out_words(a, r.what), r.want);
  }
}
