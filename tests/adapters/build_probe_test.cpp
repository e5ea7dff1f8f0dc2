// Toolchain probes against a fake compiler: candidate order, exact commands, memos and kept answers.
// on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/probe_store.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/build/toolchain_testing.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
using runtime::RunOptions;
using runtime::RunResult;
using Words = std::vector<std::string>;

namespace {

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ + "/tmp");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());  // kept answers start empty
    quorvane::adapters::cpp::build::testing::reset_toolchains();
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
    runner_ = std::make_unique<testutil::FakeRunner>([this](const Words& cmd, const RunOptions& o) {
      if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"clang version 14", "", 0, false};
      calls_.push_back(cmd);
      timeouts_.push_back(o.timeout_sec);
      EXPECT_FALSE(o.isolate);
      // The probe source exists while its command runs.
      EXPECT_EQ(util::read_bytes(cmd[cmd.size() - 3]),
                "#include <thread>\nint main(){ std::thread t([]{}); t.join(); return 0; }");
      return answer_(cmd);
    });
  }
  void TearDown() override {
    tmpdir_.reset();
    quorvane::adapters::cpp::build::testing::reset_toolchains();
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  }
  // A later process with nothing kept: the memos and the kept answers emptied.
  void forget() {
    quorvane::adapters::cpp::build::testing::reset_toolchains();
    std::filesystem::remove_all(tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-probe");
  }

  testutil::TempDir dir_{"qv-probe-test-"};
  std::string tmp_ = dir_.str();
  std::optional<testutil::EnvGuard> tmpdir_;

  std::function<RunResult(const Words&)> answer_ = [](const Words&) { return RunResult{"", "", 1, false}; };
  std::vector<Words> calls_;
  std::vector<int> timeouts_;
  std::unique_ptr<testutil::FakeRunner> runner_;  // what the probes run through
};

RunResult ok() { return {"", "", 0, false}; }
RunResult fail() { return {"", "undefined reference to __asan_init", 1, false}; }

}  // namespace

TEST_F(ProbeTest, FirstCandidateThatLinksWins) {
  struct Case {
    std::function<RunResult(const Words&)> answer;
    std::optional<Toolchain> expected;
    std::size_t calls;
    bool memoized = true;
  } cases[] = {
      {[](const Words&) { return ok(); }, Toolchain{"clang++", "-std=c++20"}, 1},
      {[](const Words& c) { return c[0] == "g++" ? ok() : fail(); }, Toolchain{"g++", "-std=c++2a"}, 2},
      {[](const Words& c) { return c[1] == "-std=c++17" ? ok() : fail(); }, Toolchain{"g++", "-std=c++17"},
       3},
      // A candidate that ran out of time is unknown: what follows it serves this call only.
      {[](const Words& c) {
         return c[0] == "clang++" ? RunResult{"", "timeout", 124, true} : ok();
       },
       Toolchain{"g++", "-std=c++2a"}, 2, false},
      {[](const Words&) { return fail(); }, std::nullopt, 3},
  };
  for (auto& c : cases) {
    forget();
    calls_.clear();
    answer_ = c.answer;
    EXPECT_EQ(sanitizer_toolchain(*runner_), c.expected);
    EXPECT_EQ(calls_.size(), c.calls);
    // Memoized, an absent answer included; an unknown one probes again.
    EXPECT_EQ(sanitizer_toolchain(*runner_), c.expected);
    EXPECT_EQ(calls_.size(), c.memoized ? c.calls : 2 * c.calls);
  }
}

// Out of time is not unsupported: whichever limit a candidate met (its CPU, or the wall ceiling), neither its
// answer nor a fallback after it is remembered or kept, and the next call, in this process or a later one,
// probes from the first candidate again. A kept answer says which limits it was found within.
TEST_F(ProbeTest, CandidateOutOfTimeIsUnknownAndNeverKept) {
  auto timeout = [](bool cpu) {
    RunResult r{"", "timeout", 124, true};
    r.cpu_exhausted = cpu;
    return r;
  };
  const std::string store = tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-probe";
  auto kept_files = [&] {
    std::size_t n = 0;
    if (std::filesystem::exists(store))
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    std::function<RunResult(const Words&)> answer;
    std::optional<Toolchain> expected;
  } cases[] = {
      {"clang++ used its CPU, g++ links",
       [&](const Words& c) { return c[0] == "clang++" ? timeout(true) : ok(); },
       Toolchain{"g++", "-std=c++2a"}},
      {"clang++ met the wall ceiling, none links",
       [&](const Words& c) { return c[0] == "clang++" ? timeout(false) : fail(); }, std::nullopt},
      {"only the C++17 fallback links after a time-out",
       [&](const Words& c) { return c[1] == "-std=c++2a" ? timeout(true)
                                    : c[0] == "g++"      ? ok()
                                                         : fail(); },
       Toolchain{"g++", "-std=c++17"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    calls_.clear();
    answer_ = c.answer;
    EXPECT_EQ(sanitizer_toolchain(*runner_), c.expected);
    const std::size_t first = calls_.size();
    EXPECT_EQ(kept_files(), 0u);
    quorvane::adapters::cpp::build::testing::reset_toolchains();  // a later process
    answer_ = [](const Words&) { return ok(); };
    EXPECT_EQ(sanitizer_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
    EXPECT_EQ(calls_.size(), first + 1);
  }
  // The answer found last is kept, with the limits it met.
  EXPECT_EQ(kept_files(), 2u);
  bool limits = false;
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (e.path().extension() == ".limits") {
      EXPECT_EQ(util::read_bytes(e.path().string()), "60 s of compiler CPU, 300 s of wall time");
      limits = true;
    }
  EXPECT_TRUE(limits);
}

// Probes are bounded by the compiler's CPU time, with a wall ceiling five times as long.
TEST_F(ProbeTest, LimitIsCompilerCpuWithAWallCeiling) {
  std::vector<std::optional<int>> ceilings;
  const testutil::FakeRunner inner([&](const Words& cmd, const RunOptions& o) {
    if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"clang version 14", "", 0, false};
    ceilings.push_back(o.wall_ceiling_sec);
    EXPECT_EQ(o.timeout_sec, 60);
    return ok();
  });
  sanitizer_toolchain(inner);
  EXPECT_EQ(ceilings, (std::vector<std::optional<int>>{300}));
}

TEST_F(ProbeTest, ExactCommands) {
  tsan_toolchain(*runner_);
  ASSERT_EQ(calls_.size(), 3u);
  const Words& c = calls_[0];
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(Words(c.begin(), c.begin() + 4),
            (Words{"clang++", "-std=c++20", "-fsanitize=thread", "-pthread"}));
  EXPECT_EQ(c[4], "-pthread");  // once among the sanitizer flags, once after them
  EXPECT_NE(c[5].find("/quorvane-san-probe-"), std::string::npos);
  EXPECT_EQ(c[5].substr(c[5].size() - 6), "/p.cpp");
  EXPECT_EQ(c[6], "-o");
  EXPECT_EQ(c[7], c[5].substr(0, c[5].size() - 4));
  EXPECT_FALSE(std::filesystem::exists(c[5]));  // each attempt's directory is removed
  EXPECT_EQ(calls_[1][0], "g++");
  EXPECT_EQ(calls_[2][1], "-std=c++17");
  EXPECT_NE(calls_[1][5], c[5]);
  EXPECT_EQ(timeouts_, (std::vector<int>{60, 60, 60}));

  calls_.clear();
  answer_ = [](const Words&) { return ok(); };
  sanitizer_toolchain(*runner_);
  msan_toolchain(*runner_);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0][2], "-fsanitize=address,undefined");
  EXPECT_EQ(calls_[0][3], "-pthread");
  EXPECT_EQ(calls_[1][2], "-fsanitize=memory");
  EXPECT_EQ(calls_[1][3], "-pthread");
}

TEST_F(ProbeTest, ProbesMemoizeIndependently) {
  answer_ = [](const Words& c) { return c[2] == "-fsanitize=memory" ? fail() : ok(); };
  EXPECT_EQ(msan_toolchain(*runner_), std::nullopt);
  EXPECT_EQ(sanitizer_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
  EXPECT_EQ(tsan_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
  EXPECT_EQ(calls_.size(), 5u);
}

TEST_F(ProbeTest, CompilerThatCannotStartRaisesAndIsNotMemoized) {
  std::string dir;
  answer_ = [&](const Words& c) -> RunResult {
    dir = c[c.size() - 3];
    throw runtime::SpawnError("clang++: not found", ENOENT);
  };
  EXPECT_THROW(sanitizer_toolchain(*runner_), OSError);
  EXPECT_EQ(calls_.size(), 1u);  // g++ is not tried
  EXPECT_FALSE(std::filesystem::exists(dir));
  answer_ = [](const Words&) { return ok(); };
  EXPECT_EQ(sanitizer_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
}

// A toolchain found is kept for later processes; an absent answer is asked again, as a runtime may have been
// installed since.
TEST_F(ProbeTest, FoundToolchainIsKeptOnDisk) {
  answer_ = [](const Words& c) { return c[2] == "-fsanitize=memory" ? fail() : ok(); };
  EXPECT_EQ(sanitizer_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
  EXPECT_EQ(msan_toolchain(*runner_), std::nullopt);
  calls_.clear();
  quorvane::adapters::cpp::build::testing::reset_toolchains();
  EXPECT_EQ(sanitizer_toolchain(*runner_), (Toolchain{"clang++", "-std=c++20"}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(msan_toolchain(*runner_), std::nullopt);
  EXPECT_EQ(calls_.size(), 3u);
}

// The prediction a build starts with before a probe answers: what this process found (none included), else
// what is kept on disk, else the first candidate; it never runs a probe itself.
TEST_F(ProbeTest, PredictionIsTheAnswerKnownWithoutProbing) {
  const Toolchain first{"clang++", "-std=c++20"}, gcc{"g++", "-std=c++2a"};
  struct Case {
    const char* what;
    std::function<RunResult(const Words&)> answer;  // of the earlier probe
    bool probed_before, later_process;
    std::optional<Toolchain> asan, tsan;
  } cases[] = {
      {"nothing known", nullptr, false, false, first, first},
      {"found in this process", [](const Words& c) { return c[0] == "g++" ? ok() : fail(); }, true, false,
       gcc, first},
      {"none found in this process", [](const Words&) { return fail(); }, true, false, std::nullopt, first},
      {"kept for a later process", [](const Words& c) { return c[0] == "g++" ? ok() : fail(); }, true, true,
       gcc, first},
      {"none is not kept", [](const Words&) { return fail(); }, true, true, first, first},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    if (c.probed_before) {
      answer_ = c.answer;
      sanitizer_toolchain(*runner_);
    }
    if (c.later_process) quorvane::adapters::cpp::build::testing::reset_toolchains();
    calls_.clear();
    EXPECT_EQ(predicted_sanitizer_toolchain(*runner_), c.asan);
    EXPECT_EQ(predicted_tsan_toolchain(*runner_), c.tsan);
    EXPECT_TRUE(calls_.empty());
  }
}

// The include search and the default dialect are kept for later processes too: a later process reads them
// without running the driver, and asks again once a listed directory has changed or the include-path
// variables differ.
TEST(KeptDriverProbes, LaterProcessReadsThemUntilTheirInputsChange) {
  testutil::TempDir dir("qv-kept-probe-test-");
  const std::string listed = dir.str() + "/include";
  std::filesystem::create_directories(dir.str() + "/tmp");
  std::filesystem::create_directories(listed);
  testutil::EnvGuard tmpdir("TMPDIR", (dir.str() + "/tmp").c_str());
  testutil::EnvGuard cpath("CPATH", nullptr);
  std::vector<Words> calls;
  const testutil::FakeRunner fake([&](const Words& cmd, const RunOptions&) {
    if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"clang version 14", "", 0, false};
    calls.push_back(cmd);
    if (cmd[1] == "-E")
      return RunResult{"", "#include <...> search starts here:\n " + listed + "\nEnd of search list.\n", 0,
                       false};
    return RunResult{"#define __cplusplus 201402L\n", "", 0, false};
  });
  // A later process: the memos forgotten, the kept answers left.
  auto later_process = [&] {
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
    calls.clear();
    EXPECT_EQ(builtin_include_dirs(fake, "clang++"), Words{listed});
    EXPECT_EQ(default_dialect(fake, "clang++"), "-std=gnu++14");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t calls;
  } steps[] = {
      {"first process probes both", [] {}, 2},
      {"second process reads both", [] {}, 0},
      {"a listed directory changed", [&] { std::ofstream(listed + "/new.h") << ""; }, 1},
      {"kept again after the change", [] {}, 0},
      {"another CPATH", [&] { ::setenv("CPATH", listed.c_str(), 1); }, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    later_process();
    EXPECT_EQ(calls.size(), s.calls);
  }
  // Within one process too, as a daemon serves requests whose variables differ.
  calls.clear();
  EXPECT_EQ(builtin_include_dirs(fake, "clang++"), Words{listed});
  EXPECT_TRUE(calls.empty());
  ::setenv("CPATH", dir.str().c_str(), 1);
  EXPECT_EQ(builtin_include_dirs(fake, "clang++"), Words{listed});
  EXPECT_EQ(calls.size(), 1u);
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
}

// The builds of one decision ask for the search list at once: the first asks the driver, the others wait for
// its answer.
TEST(KeptDriverProbes, OverlappingFirstCallersProbeOnce) {
  testutil::TempDir dir("qv-kept-probe-test-");
  std::filesystem::create_directories(dir.str() + "/tmp");
  testutil::EnvGuard tmpdir("TMPDIR", (dir.str() + "/tmp").c_str());
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  std::mutex m;
  int searches = 0;
  const testutil::FakeRunner fake([&](const Words& cmd, const RunOptions&) {
    if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"g++ 12", "", 0, false};
    {
      std::lock_guard lock(m);
      ++searches;
    }
    // Slow enough that the other callers arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return RunResult{"", "#include <...> search starts here:\n /usr/include\nEnd of search list.\n", 0,
                     false};
  });
  std::vector<std::thread> callers;
  std::vector<Words> got(4);
  for (std::size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = builtin_include_dirs(fake, "g++"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(searches, 1);
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
}

// A program that ran out of time rests: asked again at once (any question) it is not started, another
// program is, and once the rest is over it is asked again.
TEST(ProbeRests, AProgramThatRanOutOfTimeRestsUntilItsWaitHasPassedAgain) {
  quorvane::adapters::cpp::build::testing::reset_probe_rests();
  std::vector<Words> started;
  bool hang = true;
  const testutil::FakeRunner fake([&](const Words& cmd, const RunOptions&) {
    started.push_back(cmd);
    if (!hang) return RunResult{"clang version 14", "", 0, false};
    std::this_thread::sleep_for(std::chrono::seconds(2));  // long enough to rest
    return RunResult{"", "timeout", 124, true};
  });
  const RunOptions opts = timed(30);
  auto waited = [&](const Words& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run_probe(fake, cmd, opts);
    EXPECT_TRUE(r.timed_out);
    return std::chrono::steady_clock::now() - t0;
  };
  const auto first = waited({"clang++", "--version"});
  EXPECT_TRUE(waited({"clang++", "-x", "c++", "-E", "-dM", "-"}) < first);  // another question, same program
  EXPECT_EQ(started.size(), 1u);
  waited({"g++", "--version"});
  EXPECT_EQ(started.size(), 2u);

  std::this_thread::sleep_for(first + std::chrono::milliseconds(500));
  hang = false;
  EXPECT_TRUE(run_probe(fake, {"clang++", "--version"}, opts).ok());
  EXPECT_EQ(started.size(), 3u);
  EXPECT_TRUE(run_probe(fake, {"clang++", "--version"}, opts).ok());  // answered: no rest
  EXPECT_EQ(started.size(), 4u);
  quorvane::adapters::cpp::build::testing::reset_probe_rests();
}

// A driver's "--version" is kept for later processes while its file is the same one. The entry is trusted
// only whole and written for that file; a driver that failed, or an answer through a stand-in runner, is
// never kept.
TEST(KeptVersion, LaterProcessReadsItUntilTheDriverOrTheEntryChanges) {
  namespace fs = std::filesystem;
  testutil::TempDir dir("qv-kept-version-test-");
  fs::create_directories(dir.str() + "/tmp");
  testutil::EnvGuard tmpdir("TMPDIR", (dir.str() + "/tmp").c_str());
  const std::string cxx = dir.str() + "/fakecxx", asked = dir.str() + "/asked";
  const std::string kept = dir.str() + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-probe";
  auto driver = [&](const std::string& says, int status) {
    testutil::write_file(
        cxx, "#!/bin/sh\necho >>" + asked + "\necho '" + says + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(cxx, fs::perms::owner_all);
  };
  auto entries = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kept, ec)) out.push_back(e.path());
    return out;
  };
  const runtime::SandboxRunner real;
  // A later process: the memo forgotten; what it read, and how often the driver ran so far.
  auto later_process = [&](const runtime::ProcessRunner& runner) {
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
    return compiler_identity(runner, cxx);
  };
  auto runs = [&] { return fs::exists(asked) ? util::read_bytes(asked).size() : 0u; };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* reads;
    std::size_t runs;  // the driver's runs so far
  } steps[] = {
      {"first process asks", [&] { driver("fake version 1", 0); }, "fake version 1", 1},
      {"second process reads", [] {}, "fake version 1", 1},
      {"the driver replaced", [&] { driver("fake version 22", 0); }, "fake version 22", 2},
      {"kept again", [] {}, "fake version 22", 2},
      {"an entry cut short",
       [&] {
         for (const auto& e : entries()) fs::resize_file(e, fs::file_size(e) - 3);
       },
       "fake version 22", 3},
      {"an entry of another file",
       [&] {
         for (const auto& e : entries()) testutil::write_file(e, "quorvane --version answer 1\nforged\n");
       },
       "fake version 22", 4},
      {"rewritten whole after that", [] {}, "fake version 22", 4},
      {"a driver that fails", [&] { driver("fake broken", 1); }, "fake broken", 5},
      {"asked again", [] {}, "fake broken", 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_NE(later_process(real).find(s.reads), std::string::npos);
    EXPECT_EQ(runs(), s.runs);
  }
  // A stand-in's answer keys nothing real: it is neither read nor kept.
  driver("fake version 3", 0);
  fs::remove_all(kept);
  const testutil::FakeRunner fake([](const Words&, const RunOptions&) {
    return RunResult{"stand-in", "", 0, false};
  });
  EXPECT_NE(later_process(fake).find("stand-in"), std::string::npos);
  EXPECT_TRUE(entries().empty());
  EXPECT_NE(later_process(real).find("fake version 3"), std::string::npos);
  EXPECT_NE(later_process(fake).find("stand-in"), std::string::npos);
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
}
