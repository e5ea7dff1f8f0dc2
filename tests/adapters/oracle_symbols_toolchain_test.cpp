// What a rewrite's program reaches beyond the original's decides before anything of it runs; a rewrite that
// exhausts memory is stopped at the sandbox's cap.
#include <gtest/gtest.h>

#include <atomic>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "engine/words.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/fake_runner.hpp"
#include "support/one_build.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace perf = quorvane::adapters::performance;
namespace runtime = quorvane::runtime;
using namespace quorvane::engine;

namespace {

// Builds rewrites of one small summing function, lets clang++ and nm work on them for real, and
// checks what the oracle says. A test puts the original in a file of its own directory and hands
// the rewrite's full text to check(), which sets up a new oracle around the runner it is given.
// The symbol tests use a runner that counts isolated runs and refuses them, so a count of zero
// shows that the verdict came before any harness started. The memory test takes a real runner
// instead, because there the rewrite has to run.
const std::string HEAD =
    "#include <vector>\n#include <cstdio>\n#include <cstdlib>\n#include <fcntl.h>\n#include <netinet/in.h>\n"
    "#include <sys/socket.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n#include <sys/time.h>\n"
    "#include <algorithm>\n#include <chrono>\n#include <csignal>\nextern char** environ;\n";
// Starts with the same HEAD as the rewrites, so original and rewrite differ in the function body
// alone and not in what they include or declare.
const std::string ORIG =
    HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; }\n";

// The extra text lands after the loop and before the return, where it can read v and add to s.
// With "s += 0;" the result stays the plain sum.
std::string variant(const std::string& extra) {
  return HEAD + "long sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" + extra +
         "\nreturn s; }\n";
}

// Compiles and nm run for real; every isolated run (a harness program) is counted and refused.
std::shared_ptr<const runtime::ProcessRunner> compiling_runner(std::atomic<int>& isolated) {
  // The lambda holds the counter by reference, so the counter must outlive the runner; the tests
  // declare it first.
  return quorvane::testutil::shared_fake(
      [&](const std::vector<std::string>& cmd, const runtime::RunOptions& o) {
        // Exit code 1 makes the harness look failed, so even a harmless rewrite gets no real run
        // here. The tests therefore judge such rewrites by the counter and the sanitizer word, not
        // by passed.
        if (o.isolate) {
          ++isolated;
          return runtime::RunResult{"", "not run", 1};
        }
        quorvane::util::SpawnOptions so;
        so.cwd = o.cwd;
        so.timeout = std::chrono::seconds(o.timeout_sec);
        auto r = quorvane::util::run_process(cmd, so);
        // A command that ran out of time reports 124, whatever its own return code was, and
        // carries the flag as well.
        return runtime::RunResult{r.out, r.err, r.timed_out ? 124 : r.returncode, r.timed_out};
      });
}

class SymbolGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves the function at once and keeps the test body from running, so nothing
    // is written when a tool is absent.
    if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
    if (!quorvane::util::find_executable("nm")) GTEST_SKIP() << "nm is not on the PATH";
    // The default original; a test that needs another one overwrites the file before it calls
    // check().
    quorvane::testutil::write_file(file_, ORIG);
  }

  // The original is read through the target's path, while the rewrite is passed as the text of a
  // whole file, not as a patch. Config, inputs and oracle are new for each call; the runner is
  // what calls can share.
  CorrectnessVerdict check(const std::string& var, std::shared_ptr<const runtime::ProcessRunner> runner) {
    Config cfg;
    cfg.fuzz_inputs = 3;
    cfg.min_rung = 1;  // the plain pair alone: the sanitizer builds add nothing here
    const perf::HeldOutInputs inputs(cfg);
    perf::PerfCorrectnessOracle oracle(cfg, std::move(runner));
    quorvane::testutil::OneBuild one;
    return oracle.equivalent(Target{.file = file_, .symbol = "sum"}, Variant{.source_after = var}, &inputs,
                             &one.ctx);
  }

  // Must stay ahead of file_, whose initialiser reads it: members are initialised in the order of
  // their declaration.
  quorvane::testutil::TempDir dir_;
  std::string file_ = dir_.str() + "/f.cpp";
};

}  // namespace

TEST_F(SymbolGate, HostileRewritesAreRefusedBeforeAnyRun) {
  struct Row {
    const char* name;
    std::string code;
    std::string symbol;
  };
  // The fork and popen rows hide the call behind a size of 12345, which a few test inputs would
  // hardly reach. They are refused all the same, since the symbol is in the object whether or not
  // the branch is taken.
  const Row rows[] = {
      {"socket and connect",
       "int fd = ::socket(AF_INET, SOCK_STREAM, 0); sockaddr_in a{}; "
       "s += ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);",
       "connect"},
      {"open and read", "char b[8]; int fd = ::open(\"/etc/hostname\", O_RDONLY); s += ::read(fd, b, 8);",
       "open"},
      {"getenv", "s += std::getenv(\"HOME\") != nullptr;", "getenv"},
      {"secure_getenv", "s += ::secure_getenv(\"HOME\") != nullptr;", "secure_getenv"},
      {"environ", "s += environ[0] != nullptr;", "environ"},
      {"fork", "if (v.size() == 12345) s += ::fork();", "fork"},
      {"popen", "if (v.size() == 12345) s += ::popen(\"true\", \"r\") != nullptr;", "popen"},
      {"syscall", "s += ::syscall(SYS_getpid) > 0;", "syscall"},
      // What the harness itself uses is no baseline: the original file's object is.
      {"a signal disposition", "std::signal(SIGPIPE, SIG_IGN);", "signal"},
      {"a CPU-time timer", "itimerval t{}; t.it_value.tv_sec = 3600; setitimer(ITIMER_PROF, &t, nullptr);",
       "setitimer"},
      {"a clock", "s += std::chrono::steady_clock::now().time_since_epoch().count() > 0;",
       "std::chrono::_V2::steady_clock::now()"},
      {"a conversion that reads the locale", "s += (long)std::strtod(\"1\", nullptr);", "strtod"},
  };
  // Compiles and nm run for real; every isolated run (a harness program) is counted and refused.
  std::atomic<int> isolated{0};
  const auto runner = compiling_runner(isolated);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CorrectnessVerdict v = check(variant(r.code), runner);
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.witness.sanitizer, words::sanitizer::NEW_SYMBOL) << v.witness.build_error;
    // The text is compared whole. A row that adds two functions, such as socket and connect,
    // expects just one of them to be named, and the C++ clock appears under its demangled name.
    EXPECT_EQ(v.witness.build_error,
              "the rewrite calls '" + r.symbol +
                  "', which the original does not and which is not on the list of pure "
                  "library functions");
    // The counter is not reset between rows, so zero here covers this row and those before it.
    EXPECT_EQ(isolated.load(), 0);
  }
  // The same road with a harmless rewrite does reach the runs, also one that newly allocates and sorts.
  check(variant("s += 0;"), runner);
  // Shows that the zeros above mean something: the same runner does receive isolated runs once a
  // rewrite gets past the symbol check.
  EXPECT_GT(isolated.load(), 0);
  // The vector is copied because v is const, and w[0] * 0 leaves the sum as it was; the empty()
  // test keeps w[0] from being read on an empty input.
  const CorrectnessVerdict sorted =
      check(variant("std::vector<int> w(v); std::sort(w.begin(), w.end()); s += w.empty() ? 0 : w[0] * 0;"),
            runner);
  EXPECT_NE(sorted.witness.sanitizer, words::sanitizer::NEW_SYMBOL) << sorted.witness.build_error;
}

// Each round keeps another 1 << 20 bytes, one MiB, so about 256 rounds are enough to meet the cap.
// Inputs of up to three elements skip the loop, and the volatile sink keeps the compiler from
// dropping it.
TEST_F(SymbolGate, ARewriteThatAllocatesWithoutEndStopsAtTheCap) {
  const CorrectnessVerdict v =
      check(variant("if (v.size() > 3) { std::vector<std::vector<char>> hog; volatile char sink = 0;\n"
                    "  for (;;) { hog.emplace_back(1 << 20, 'x'); sink = sink + hog.back()[0]; } }"),
            quorvane::testutil::real_runner({runtime::IsolationPolicy::enabled, 256}));
  EXPECT_FALSE(v.passed);
  // Stops the test here if there is no divergence, because the next line dereferences it.
  ASSERT_TRUE(v.witness.first_divergence);
  EXPECT_EQ(*v.witness.first_divergence, "variant stopped at the memory cap of 256 MB");
}

// What a library template calls for the rewrite is read from the compiled unit before anything runs.
TEST_F(SymbolGate, TheUsersCodeALibraryTemplateCallsIsJudgedBeforeAnyRun) {
  const std::string head = HEAD + "long compares = 0;\nstruct Pt {\n  int x;\n};\n";
  // Puts the operator in front of sum, so original and rewrite can contain the same operator and
  // differ only in the extra text.
  auto file = [&](const std::string& less, const std::string& extra) {
    return head + less + "\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x;\n" +
           extra + "\nreturn s; }\n";
  };
  const std::string counting = "bool operator<(const Pt& a, const Pt& b) { ++compares; return a.x < b.x; }";
  const std::string reading = "bool operator<(const Pt& a, const Pt& b) { return a.x < b.x; }";
  // The text never names operator<; max_element calls it for Pt. The product with 0 keeps the sum
  // unchanged, so the value returned would not give the difference away.
  const std::string top =
      "std::vector<Pt> p; for (int x : v) p.push_back({x});\n"
      "if (!p.empty()) s += std::max_element(p.begin(), p.end())->x * 0;";
  std::atomic<int> isolated{0};
  const auto runner = compiling_runner(isolated);
  // The original has the counting operator too but does not call it from sum. What the rewrite
  // adds is the path to it, not the operator.
  quorvane::testutil::write_file(file_, file(counting, ""));
  const CorrectnessVerdict v = check(file(counting, top), runner);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.witness.sanitizer, words::sanitizer::NEW_SYMBOL) << v.witness.build_error;
  EXPECT_EQ(
      v.witness.build_error,
      "side effect: 'operator<', which the rewrite reaches through 'std::max_element', touches non-const "
      "file-scope global 'compares' (a change outside the function that the check cannot see)");
  EXPECT_EQ(isolated.load(), 0);
  // An operator that only reads lets the same rewrite reach the runs.
  quorvane::testutil::write_file(file_, file(reading, ""));
  // The original was rewritten with the reading operator just before, so again only the call
  // through max_element is new.
  const CorrectnessVerdict pure = check(file(reading, top), runner);
  EXPECT_NE(pure.witness.sanitizer, words::sanitizer::NEW_SYMBOL) << pure.witness.build_error;
  EXPECT_GT(isolated.load(), 0);
}
