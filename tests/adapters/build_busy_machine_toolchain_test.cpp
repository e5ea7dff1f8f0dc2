// Builds and probes on a machine too busy to answer quickly, and the files a build leaves: a compiler that
// waits long in wall time but spends little CPU still gets its answers, and a build writes nothing outside
// the cache root and the caller's work directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/performance.hpp"
#include "adapters/domain/performance/reuse.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/build/toolchain_testing.hpp"
#include "adapters/language/cpp/compile_db.hpp"
#include "adapters/language/cpp/mutator.hpp"
#include "adapters/language/cpp/sensor.hpp"
#include "adapters/proposer/rules.hpp"
#include "engine/gate.hpp"
#include "examples/demo_source.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/proc.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
namespace build = quorvane::adapters::cpp::build;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

const char* HELLO = "#include <cstdio>\nint main(){ std::puts(\"hello\"); return 0; }\n";

void forget_everything() {
  build::testing::reset_toolchains();
  build::testing::reset_fast_linker();
  build::testing::reset_compiler_identity();
  build::testing::reset_ccache();
}

// A private TMPDIR, so that every cache and kept answer starts empty, and memos forgotten before and after:
// what a test's PATH made of "clang++" must not reach another test.
class BusyMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ + "/tmp");
    fs::create_directories(tmp_ + "/work");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    forget_everything();
  }
  void TearDown() override {
    tmpdir_.reset();
    forget_everything();
  }
  std::string root() const { return tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()); }
  BuildOptions opts(Words flags = {"-std=c++20", "-O1"}) const {
    BuildOptions o;
    o.flags = std::move(flags);
    o.workdir = tmp_ + "/work";
    return o;
  }
  // The names directly in `dir`, sorted.
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir_{"qv-busy-"};
  std::string tmp_ = dir_.str();
  std::optional<EnvGuard> tmpdir_;
  const std::shared_ptr<const runtime::ProcessRunner> runner_ = testutil::real_runner();
};

}  // namespace

// A clang++ that sleeps 70 s before every run, --version, -E and probes included (a machine at load 100
// looks like this), and spends no CPU meanwhile: the demo sample's decision, from the sensor through the
// gate, is still accepted at the sanitizer rung; the sanitizer builds use clang++ with C++20, the fast linker
// is still found, and nothing negative is kept for later processes. The decision's own builds and probes run
// side by side, so the test waits about five of the sleeps (some six minutes).
TEST_F(BusyMachine, SlowCompilerStillGetsItsAnswers) {
  const auto real = util::find_executable("clang++");
  const auto real_gcc = util::find_executable("g++");
  ASSERT_TRUE(real && real_gcc) << "needs clang++ and g++";
  ASSERT_TRUE(util::find_executable("ccache")) << "needs ccache";
  const std::string bin = tmp_ + "/bin";
  const std::string log = tmp_ + "/clang.log", gcc_log = tmp_ + "/gcc.log";
  fs::create_directories(bin);
  write_file(bin + "/clang++", "#!/bin/sh\necho \"$*\" >>" + log + "\nsleep 70\nexec " + *real + " \"$@\"\n");
  // g++ answers at once; its log shows whether a sanitizer build fell back to it.
  write_file(bin + "/g++", "#!/bin/sh\necho \"$*\" >>" + gcc_log + "\nexec " + *real_gcc + " \"$@\"\n");
  for (const char* tool : {"clang++", "g++"}) ::chmod((bin + "/" + tool).c_str(), 0755);
  EnvGuard path("PATH", (bin + ":" + util::env_get("PATH").value_or("/usr/bin:/bin")).c_str());
  // A ccache of the caller's would answer without running the compiler: the cache root's own, empty, one.
  EnvGuard ccache_dir("CCACHE_DIR", nullptr);
  forget_everything();

  // The demo's decision as the engine wires it: its configuration, the sample under its own name, the rule
  // proposer's candidate, the mutator's variant and the gate with the real oracles.
  engine::Config cfg;
  cfg.model = "rules";
  const std::string dir = tmp_ + "/demo";
  fs::create_directories(dir);
  const std::string file = dir + "/" + std::string(examples::DEMO_NAME);
  write_file(file, examples::DEMO_SOURCE);
  auto target = std::make_shared<engine::Target>();
  target->file = file;
  target->symbol = "packet_stats";
  target->language = "cpp";
  for (const char* key : {"parse_flags", "compile_flags"})
    target->build[key] = adapters::cpp::compile_db::with_own_include({}, dir);

  const auto started = std::chrono::steady_clock::now();
  adapters::cpp::CppSensor sensor(cfg, adapters::performance::harness::unsupported_reason, runner_);
  const engine::Evidence ev = sensor.collect(target);
  ASSERT_EQ(target->symbol, "build_histogram");
  adapters::proposer::RuleProposer proposer(cfg);
  const auto cand = proposer.propose(ev, {});
  ASSERT_TRUE(cand && cand->transform);
  adapters::cpp::CppMutator mutator(cfg);
  const engine::Variant var = mutator.apply(target, *cand->transform);
  auto policy = std::make_shared<const engine::Config>(cfg);
  engine::InvariantGate gate(std::make_shared<adapters::performance::PerfCorrectnessOracle>(cfg, runner_),
                             std::make_shared<adapters::performance::PerformanceOracleImpl>(cfg, runner_),
                             policy, std::make_shared<adapters::performance::TestReuseOracle>(cfg));
  const adapters::performance::HeldOutInputs inputs(cfg);
  const engine::Verdict v = gate.decide(*target, var, *cand, &inputs);
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "the decision took " << took.count() << " s of wall time\n";

  EXPECT_TRUE(v.accepted) << v.reason << " " << v.detail;
  ASSERT_TRUE(v.correctness);
  EXPECT_GE(v.correctness->rung, 3) << "the sanitizer rung";
  EXPECT_NE(var.source_after.find(".reserve("), std::string::npos) << var.source_after;

  // Every kind of run went through the sleep, and the sanitizer probe through clang++ with C++20, its builds
  // in the check's own dialect. The sample's calls share no memory: no race build, so no race probe.
  const std::string ran = util::read_bytes(log);
  const std::string gcc_ran = util::exists(gcc_log) ? util::read_bytes(gcc_log) : std::string();
  for (const char* word : {"--version", "-E ", "-fsanitize=address,undefined", "-c "})
    EXPECT_NE(ran.find(word), std::string::npos) << word << " never ran:\n" << ran;
  EXPECT_EQ(ran.find("-fsanitize=thread"), std::string::npos) << ran;
  int sanitized = 0;
  for (std::string_view line : util::split_lines(ran)) {
    if (line.find("-fsanitize=") == std::string_view::npos) continue;
    ++sanitized;
    const bool probe = line.find("quorvane-san-probe-") != std::string_view::npos;
    const std::string dialect = probe ? "-std=c++20" : single_file_dialects(*runner_).front();
    EXPECT_NE(line.find(dialect), std::string_view::npos) << line;
  }
  EXPECT_GE(sanitized, 2);  // the probe and the rewrite's build
  EXPECT_EQ(gcc_ran.find("-fsanitize"), std::string::npos) << gcc_ran;

  // The answers are remembered: asked again, nothing runs.
  const Toolchain clang{"clang++", "-std=c++20"};
  EXPECT_EQ(sanitizer_toolchain(*runner_), clang);
  EXPECT_EQ(fast_linker(*runner_, "clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_EQ(util::read_bytes(log), ran) << "a probe ran again";

  // Every kept answer is a positive one with the limits it met: no g++ fallback, no "no fast linker".
  const std::string store = root() + "/quorvane-probe";
  ASSERT_TRUE(fs::is_directory(store));
  int answers = 0, clang_answers = 0, mold = 0, versions = 0;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() == ".limits") continue;
    const std::string kept = util::read_bytes(e.path().string());
    EXPECT_FALSE(kept.empty()) << e.path();
    // A compiler's --version answer is kept sealed and without limits: it stands while the file is the same.
    if (kept.starts_with("quorvane --version answer ")) {
      ++versions;
      continue;
    }
    EXPECT_NE(kept.rfind("g++\n", 0), 0u) << kept;
    EXPECT_TRUE(util::exists(e.path().string() + ".limits")) << kept;
    clang_answers += kept == "clang++\n-std=c++20";
    mold += kept == "-fuse-ld=mold";
    ++answers;
  }
  EXPECT_EQ(clang_answers, 1);  // the one sanitizer probed
  EXPECT_EQ(versions, static_cast<int>(single_file_compilers().size()));
  // One per compiler the checks built with: a single file is checked with each found.
  EXPECT_EQ(mold, static_cast<int>(single_file_compilers().size()));
  EXPECT_GE(answers, 4);  // and the include search
}

// The README's clean-up line holds: with an empty HOME and CCACHE_DIR unset, builds through ccache and
// without it, and one stopped at its CPU bound mid-compile, write nothing under HOME and leave nothing in
// the temporary directory but the cache root; ccache's objects are under that root.
TEST_F(BusyMachine, BuildsWriteOnlyUnderTheCacheRootAndTheWorkDirectory) {
  const fs::path home = tmp_ + "/home";  // beside the temporary directory, so it is not counted in it
  fs::create_directories(home);
  EnvGuard home_var("HOME", home.c_str());
  EnvGuard ccache_dir("CCACHE_DIR", nullptr);
  EnvGuard xdg_cache("XDG_CACHE_HOME", nullptr);
  EnvGuard xdg_config("XDG_CONFIG_HOME", nullptr);
  ASSERT_TRUE(util::find_executable("ccache")) << "needs ccache";

  Artifact a = compile_program(*runner_, HELLO, tmp_ + "/work/two-step", opts());
  ASSERT_TRUE(a.build_ok) << a.stderr;
  {
    // A PATH of the toolchain alone, without ccache: the one-step path.
    const std::string bin = tmp_ + "/nocc";
    fs::create_directories(bin);
    for (const char* tool : {"clang++", "mold", "ld.mold", "ld.lld", "ld.gold", "ld"})
      if (auto p = util::find_executable(tool)) fs::create_symlink(*p, bin + "/" + tool);
    EnvGuard bare("PATH", bin.c_str());
    build::testing::reset_ccache();
    Artifact b = compile_program(*runner_, "int main(){return 0;}", tmp_ + "/work/one-step", opts());
    ASSERT_TRUE(b.build_ok) << b.stderr;
  }
  build::testing::reset_ccache();
  // Constant evaluation that runs far past a one-second bound: the compiler is killed mid-compile.
  BuildOptions bounded = opts({"-std=c++20", "-fconstexpr-steps=2147483647"});
  bounded.timeout_sec = 1;
  Artifact slow = compile_program(
      *runner_,
      "constexpr long f(){ long s = 0; for (long i = 0; i < 4000000000L; ++i) s += i % 7; return s; }\n"
      "static_assert(f() > 0);\nint main(){}\n",
      tmp_ + "/work/slow", bounded);
  EXPECT_FALSE(slow.build_ok);
  EXPECT_TRUE(slow.timed_out) << slow.stderr;
  // A loaded machine may stretch the second of CPU past the ceiling of five: either limit names itself.
  EXPECT_TRUE(slow.stderr == "the build used its 1 s of compiler CPU" ||
              slow.stderr == "the build used its 5 s of wall time")
      << slow.stderr;

  EXPECT_TRUE(fs::is_empty(home)) << "written under HOME";
  EXPECT_EQ(names_in(tmp_ + "/tmp"), Words{"quorvane-" + std::to_string(::geteuid())});
  const std::string cc = root() + "/quorvane-ccache";
  ASSERT_TRUE(fs::is_directory(cc));
  EXPECT_FALSE(fs::is_empty(cc));
}
