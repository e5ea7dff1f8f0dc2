// The project oracles on a small real project of shell scripts: the swap restores the file byte for byte on
// every way out, nothing the commands start outlives them, and no credential reaches them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "adapters/domain/performance/reuse.hpp"
#include "adapters/domain/performance/reuse_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"

namespace perf = quorvane::adapters::performance;
namespace fs = std::filesystem;
using quorvane::testutil::read_file;
using quorvane::testutil::write_file;
using namespace quorvane::engine;

namespace {

// CR LF line ends and a byte-order mark: what a text-mode rewrite would lose.
const std::string ORIGINAL = "\xEF\xBB\xBFint f() {\r\n  return 1;\r\n}\r\n";
const std::string VARIANT = "int f() {\n  return 2;\n}\n";

class ProjectOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    perf::testing::reset_baselines();
    fs::create_directories(dir_.path() / ".quorvane");
    file_ = (dir_.path() / "src.cpp").string();
    write_file(file_, ORIGINAL);
    fs::permissions(file_, fs::perms(0754));
  }
  void expect_original() {
    EXPECT_EQ(read_file(file_), ORIGINAL);
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask, fs::perms(0754));
    EXPECT_FALSE(fs::exists(dir_.path() / ".quorvane" / "swaps") &&
                 !fs::is_empty(dir_.path() / ".quorvane" / "swaps"));
  }
  Config config(const std::string& cmd) {
    Config c;
    c.test_command = cmd;
    c.test_timeout_sec = 20;
    return c;
  }

  quorvane::testutil::TempDir dir_{"qv-reuse-"};
  std::string file_;
};

}  // namespace

TEST_F(ProjectOracle, ConfirmOutcomesRestoreTheBytes) {
  struct Row {
    const char* name;
    std::string cmd;
    bool available, passed;
    std::string detail;
  };
  // The suite passes exactly when the source says "return 1;" (the original) or always/never.
  const std::vector<Row> rows = {
      {"pass", "grep -q . src.cpp", true, true, "project tests pass"},
      {"fail on the variant", "grep -q 'return 1;' src.cpp", true, false,
       "project tests FAIL on the variant"},
      {"fail on the original", "exit 3", false, false,
       "project tests fail on the ORIGINAL \u2014 can't use as an oracle"},
      {"timed out on the variant", "grep -q 'return 1;' src.cpp || sleep 60", true, false,
       "project tests FAIL on the variant"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config c = config(r.cmd);
    c.test_timeout_sec = 2;
    perf::TestReuseOracle oracle(c);
    ASSERT_TRUE(oracle.enabled());
    const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = VARIANT});
    EXPECT_EQ(v.available, r.available);
    EXPECT_EQ(v.passed, r.passed);
    EXPECT_EQ(v.detail, r.detail);
    expect_original();
  }
}

TEST_F(ProjectOracle, BlankCommandIsNotConfiguredAndAFailedBaselineIsRemembered) {
  perf::TestReuseOracle blank(config("   "));
  EXPECT_FALSE(blank.enabled());
  EXPECT_EQ(blank.confirm(Target{.file = file_}, Variant{.source_after = VARIANT}).detail,
            "no test_command configured");

  const std::string count = (dir_.path() / "runs").string();
  perf::TestReuseOracle oracle(config("echo x >> " + count + "; exit 1"));
  for (int i = 0; i < 2; ++i) {
    const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = VARIANT});
    EXPECT_FALSE(v.available);
  }
  EXPECT_EQ(read_file(count), "x\n");
  expect_original();
}

TEST_F(ProjectOracle, ErrorsRestoreTheBytes) {
  // A target that is not UTF-8 is refused before anything runs or is written.
  write_file(file_, "\xff\xfe bad");
  perf::TestReuseOracle oracle(config("true"));
  EXPECT_THROW(oracle.confirm(Target{.file = file_}, Variant{.source_after = VARIANT}), quorvane::ValueError);
  EXPECT_EQ(read_file(file_), "\xff\xfe bad");
}

TEST_F(ProjectOracle, ABackgroundedSleeperDies) {
  // A grandchild in a session of its own, which the process group kill alone would miss; found by its
  // unique argument, since a pid namespace hides its host pid from the script.
  const std::string nap = "301.4" + std::to_string(::getpid());
  perf::TestReuseOracle oracle(
      config("setsid sh -c 'exec sleep " + nap + "' </dev/null >/dev/null 2>&1 & sleep 0.3"));
  const ReuseVerdict v = oracle.confirm(Target{.file = file_}, Variant{.source_after = VARIANT});
  EXPECT_TRUE(v.passed);
  const std::string wanted = std::string("sleep") + '\0' + nap + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(e.path() / "cmdline") != wanted) continue;
    const std::string stat = read_file(e.path() / "stat");
    EXPECT_NE(stat.find(") Z"), std::string::npos) << "pid " << name << " outlived the run";
  }
  expect_original();
}

TEST_F(ProjectOracle, NoSecretReachesTheCommand) {
  quorvane::testutil::EnvGuard a("OPENAI_API_KEY", "sk-secret-1");
  quorvane::testutil::EnvGuard b("QUORVANE_TOKEN", "tok-secret-2");
  quorvane::testutil::EnvGuard c("QUORVANE_LLM_API_KEY", "key-secret-3");
  const std::string envfile = (dir_.path() / "env").string();
  perf::TestReuseOracle oracle(config("env > " + envfile));
  oracle.confirm(Target{.file = file_}, Variant{.source_after = VARIANT});
  const std::string env = read_file(envfile);
  EXPECT_FALSE(env.empty());
  for (const char* s : {"sk-secret-1", "tok-secret-2", "key-secret-3"})
    EXPECT_EQ(env.find(s), std::string::npos);
}

TEST_F(ProjectOracle, AKilledRunsCopyIsRestored) {
  // What a process killed mid-run leaves: the variant in the file and the saved original.
  const fs::path ws = dir_.path() / ".quorvane";
  write_file(file_, VARIANT);
  nlohmann::ordered_json j{
      {"path", file_}, {"variant_sha1", quorvane::util::sha1_hex(VARIANT)}, {"original", ORIGINAL}};
  write_file(ws / "swaps" / "x.json", j.dump());
  EXPECT_EQ(perf::recover_swaps(ws).restored, 1);
  EXPECT_EQ(read_file(file_), ORIGINAL);
  EXPECT_TRUE(fs::is_empty(ws / "swaps"));

  // A file edited since keeps the edit, and the copy stays.
  write_file(file_, "edited\n");
  write_file(ws / "swaps" / "x.json", j.dump());
  EXPECT_EQ(perf::recover_swaps(ws).restored, 0);
  EXPECT_EQ(read_file(file_), "edited\n");
  EXPECT_TRUE(fs::exists(ws / "swaps" / "x.json"));
}

TEST_F(ProjectOracle, BenchmarkOrderAndDirectModeWithoutBuild) {
  Config direct;
  direct.bench_argv = {"/bin/true"};
  perf::TestReuseOracle no_build(direct);
  ASSERT_TRUE(no_build.bench_enabled());
  const BenchVerdict nb = no_build.bench(Target{.file = file_}, Variant{.source_after = VARIANT});
  EXPECT_FALSE(nb.available);
  expect_original();

  // Shell mode: the original sleeps longer than the variant; the log shows original, variant, original.
  const std::string log = (dir_.path() / "log").string();
  Config c;
  c.bench_command = "if grep -q 'return 1;' src.cpp; then echo o >> " + log + "; sleep 0.2; else echo v >> " +
                    log + "; sleep 0.05; fi";
  c.bench_runs = 2;
  perf::TestReuseOracle oracle(c);
  const BenchVerdict v = oracle.bench(Target{.file = file_}, Variant{.source_after = VARIANT});
  EXPECT_TRUE(v.available);
  EXPECT_EQ(read_file(log), "o\no\no\nv\nv\nv\no\no\no\n");  // a warm-up and two timed runs per side
  EXPECT_EQ(v.runs, 2);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.vector) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"p50", "p99", "p50_before", "p99_before", "p50_delta_pct"}));
  expect_original();
}
