// Program builds against a fake toolchain: exact commands, time-outs, where a build keeps its files,
// compile_pair's ordering, depfiles and dialects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/dep_cache_internal.hpp"
#include "adapters/language/cpp/build/head_pch.hpp"
#include "build_compile_fixture.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
using namespace quorvane::adapters::cpp::build::compile_fixture;
using runtime::RunOptions;
using runtime::RunResult;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;

TEST_F(BuildTest, OneStepCommands) {
  const std::string src = "int main(){return 0;}\n";
  Artifact a = compile_program(runner_, src, work("orig"), opts({"-O2", "-pthread"}, {"/lib/x.a"}));
  EXPECT_TRUE(a.build_ok);
  EXPECT_EQ(a.binary_path, work("orig"));
  EXPECT_EQ(a.stderr, "link warning");
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Words{"clang++", "--version"}));
  expect_probe(calls[1], "clang++", "mold");
  EXPECT_EQ(calls[2], (Words{"clang++", "-O2", "-pthread", "-fuse-ld=mold", "-MD", "-MF", work("orig.d"),
                             work("orig.cpp"), "/lib/x.a", "-o", work("orig")}));
  EXPECT_EQ(read(work("orig.cpp")), src);

  // Empty flags and link inputs; the probe and identity are memoized by now.
  compile_program(runner_, "int main(){return 1;}", work("b"), opts());
  calls = fake_.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            (Words{"clang++", "-fuse-ld=mold", "-MD", "-MF", work("b.d"), work("b.cpp"), "-o", work("b")}));
}

TEST_F(BuildTest, NoLinkerLinks) {
  fake_.linkers_ok.clear();
  compile_program(runner_, "int main(){}", work("p"), opts({"-g"}, {}, "g++"));
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 5u);
  expect_probe(calls[1], "g++", "mold");
  expect_probe(calls[2], "g++", "lld");
  expect_probe(calls[3], "g++", "gold");
  EXPECT_EQ(calls[4], (Words{"g++", "-g", "-MD", "-MF", work("p.d"), work("p.cpp"), "-o", work("p")}));
  EXPECT_TRUE(fast_linker(runner_, "g++").empty());
  EXPECT_TRUE(fake_.take().empty());
}

TEST_F(BuildTest, TwoStepCommandsWithCcache) {
  with_ccache();
  const std::string src = "int main(){return 2;}";
  std::string kept = root() + "/quorvane-ccsrc/" + util::sha1_hex(src) + ".cpp";
  Artifact a = compile_program(runner_, src, work("orig"), opts({"-O2"}, {"/lib/p.a"}));
  EXPECT_TRUE(a.build_ok);
  EXPECT_EQ(a.stderr, "link warning");
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 4u);
  // The linker probe runs beside the compile: either may be asked first.
  if (calls[1][0] != "ccache") std::swap(calls[1], calls[2]);
  EXPECT_EQ(calls[1], (Words{"ccache", "clang++", "-O2", "-MD", "-MF", work("orig.d"), "-c", kept, "-o",
                             work("orig.o")}));
  expect_probe(calls[2], "clang++", "mold");
  EXPECT_EQ(calls[3],
            (Words{"clang++", "-O2", "-fuse-ld=mold", work("orig.o"), "/lib/p.a", "-o", work("orig")}));
  EXPECT_EQ(read(kept), src);
  EXPECT_FALSE(fs::exists(work("orig.cpp")));  // the work directory is not used on this path

  // The same text again (a sanitizer build, say): same kept source, not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  compile_program(runner_, src, work("san"), opts({"-fsanitize=address"}));
  calls = fake_.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(value_after(calls[0], "-c"), kept);
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(BuildTest, CcacheCompileFailureLinksNothing) {
  with_ccache();
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c[0] == "ccache") return RunResult{"", "a.cpp:1: error: nope", 1, false};
    return std::nullopt;
  };
  Artifact a = compile_program(runner_, "int main(){", work("bad"), opts());
  EXPECT_FALSE(a.build_ok);
  EXPECT_EQ(a.stderr, "a.cpp:1: error: nope");
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 3u);  // identity, compile and the linker probe beside it: no link
  EXPECT_EQ(calls[0][1], "--version");
  for (const auto& c : calls) EXPECT_TRUE(c[0] == "ccache" || c.size() <= 5) << c.back();
  // Nothing was stored: the same build runs again.
  compile_program(runner_, "int main(){", work("bad"), opts());
  EXPECT_EQ(fake_.take().size(), 1u);
}

// A step that runs out of time fails the build, marked timed out and worded by the limit it met: CPU time of
// the compiler (the configured bound) or the wall ceiling five times as long. A compile error stays an error.
TEST_F(BuildTest, TimeoutSaysWhichLimitItMet) {
  struct Case {
    const char* what;
    bool ccache;
    int bound;  // the build's timeout_sec
    std::optional<RunResult> answer;
    bool timed_out;
    std::string words;
  } cases[] = {
      {"wall ceiling, one step", false, 120, RunResult{"", "timeout", 124, true}, true,
       "the build used its 600 s of wall time"},
      {"compiler CPU, ccache compile", true, 120,
       [] {
         RunResult r{"", "timeout", 124, true};
         r.cpu_exhausted = true;
         return r;
       }(),
       true, "the build used its 120 s of compiler CPU"},
      {"configured bound", false, 300,
       [] {
         RunResult r{"", "timeout", 124, true};
         r.cpu_exhausted = true;
         return r;
       }(),
       true, "the build used its 300 s of compiler CPU"},
      {"a compile error is not a time-out", false, 120, RunResult{"", "a.cpp:1: error: nope", 1, false},
       false, "a.cpp:1: error: nope"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ccache) with_ccache();
    BuildOptions o = opts();
    o.timeout_sec = c.bound;
    fake_.hook = [&](const Words& cmd) -> std::optional<RunResult> {
      if (cmd.back().find("/work/") != std::string::npos && value_after(cmd, "-MF") != "") return c.answer;
      return std::nullopt;
    };
    const std::string out = work("slow" + std::to_string(n++));
    Artifact a = compile_program(runner_, "int main(){}", out, o);
    EXPECT_FALSE(a.build_ok);
    EXPECT_EQ(a.timed_out, c.timed_out);
    EXPECT_EQ(a.stderr, c.words);
    std::lock_guard lock(fake_.mu);
    ASSERT_FALSE(fake_.options.empty());
    EXPECT_EQ(fake_.options.back().timeout_sec, c.bound);
    EXPECT_EQ(fake_.options.back().wall_ceiling_sec, 5 * c.bound);
  }
  EXPECT_EQ(BuildOptions{}.timeout_sec, 120);
  EXPECT_EQ(build_timeout_of(DEFAULT_BUILD_TIMEOUT_SEC), 120);
  EXPECT_EQ(build_timeout_of(0), 120);  // no step may run unbounded
}

// Every compile and link writes its temporaries into the caller's work directory and uses a ccache
// directory under the cache root, unless the user chose one.
TEST_F(BuildTest, CompilesKeepTheirFilesUnderTheCacheRootAndTheWorkDirectory) {
  with_ccache();
  for (const bool user_dir : {false, true}) {
    SCOPED_TRACE(user_dir ? "CCACHE_DIR set" : "CCACHE_DIR unset");
    EnvGuard ccache_dir("CCACHE_DIR", user_dir ? "/somewhere/mine" : nullptr);
    const std::string name = user_dir ? "b" : "a";
    ASSERT_TRUE(
        compile_program(runner_, "int main(){return " + std::to_string(user_dir) + ";}", work(name), opts())
            .build_ok);
    std::lock_guard lock(fake_.mu);
    int steps = 0;
    for (std::size_t i = 0; i < fake_.calls.size(); ++i) {
      if (fake_.calls[i].back() != work(name) && fake_.calls[i].back() != work(name) + ".o") continue;
      ++steps;
      const auto& env = fake_.options[i].env_overrides;
      EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + tmp_ + "/work"), env.end());
      const bool own =
          std::find(env.begin(), env.end(), "CCACHE_DIR=" + root() + "/quorvane-ccache") != env.end();
      EXPECT_EQ(own, !user_dir);
      for (const auto& e : env) EXPECT_NE(e.rfind("CCACHE_DIR=/somewhere", 0), 0u);
    }
    EXPECT_EQ(steps, 2);  // the compile and the link
    fake_.calls.clear();
    fake_.options.clear();
  }
  EXPECT_TRUE(fs::is_directory(root() + "/quorvane-ccache"));
}

TEST_F(BuildTest, PairKeepsArgumentOrder) {
  std::mutex mu;
  Words ended;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (c.back() == work("a")) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard lock(mu);
    ended.push_back(c.back());
    return std::nullopt;
  };
  auto [ra, rb] =
      compile_pair(runner_, request("int main(){return 1;}", "a"), request("int main(){return 2;}", "b"));
  EXPECT_EQ(ra.binary_path, work("a"));
  EXPECT_EQ(rb.binary_path, work("b"));
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended.back(), work("a"));  // b finished first, a still comes first
}

TEST_F(BuildTest, PairRaisesOnlyAfterBothEnded) {
  std::atomic<bool> b_done{false};
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (c[0] == "nocxx") throw runtime::SpawnError("cannot start nocxx", ENOENT);
    if (c.back() == work("b")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      b_done = true;
    }
    return std::nullopt;
  };
  fast_linker(runner_, "clang++");
  compiler_identity(runner_, "clang++");
  BuildRequest a = request("int main(){}", "a");
  a.cxx = "nocxx";
  EXPECT_THROW(compile_pair(runner_, a, request("int main(){return 2;}", "b")), OSError);
  EXPECT_TRUE(b_done);
}

TEST(DepFile, Prerequisites) {
  EXPECT_EQ(detail::parse_depfile("out: src.cpp inc/h.h\n"), (Words{"src.cpp", "inc/h.h"}));
  EXPECT_EQ(detail::parse_depfile("a.o: a.cpp \\\n  /x/my\\ dir/h.h \\\n  b\\#c.h $$d.h\n"),
            (Words{"a.cpp", "/x/my dir/h.h", "b#c.h", "$d.h"}));
  EXPECT_EQ(detail::parse_depfile("t1 t2 : s.cpp\r\n"), (Words{"s.cpp"}));
  EXPECT_TRUE(detail::parse_depfile("").empty());
}

TEST(BuildDialect, FromPredefinedMacros) {
  struct Case {
    const char* macros;
    std::optional<std::string> want;
  } cases[] = {
      {"#define __GNUC__ 4\n#define __cplusplus 201402L\n", "-std=gnu++14"},
      {"#define __STRICT_ANSI__ 1\n#define __cplusplus 201703L\n", "-std=c++17"},
      {"#define __cplusplus 202002L\n", "-std=gnu++20"},
      {"#define __cplusplus 202302L\n", "-std=gnu++2b"},
      // Older defaults are raised to what the harness programs need.
      {"#define __cplusplus 199711L\n", "-std=gnu++14"},
      {"#define __cplusplus_winrt 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::dialect_from_macros(c.macros), c.want) << c.macros;
}

TEST(BuildDialect, YearOfAStandardFlag) {
  struct Case {
    const char* flag;
    std::optional<int> year;
  } cases[] = {
      {"-std=c++98", 98}, {"-std=gnu++03", 98}, {"-std=c++0x", 11},   {"-std=gnu++11", 11},
      {"-std=c++1y", 14}, {"-std=c++14", 14},   {"-std=gnu++1z", 17}, {"-std=c++17", 17},
      {"-std=c++2a", 20}, {"-std=gnu++20", 20}, {"-std=c++2b", 23},   {"-std=gnu++23", 23},
      {"-std=c11", {}},   {"-std=c++", {}},     {"-std=c++21", {}},   {"-O2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dialect_year(c.flag), c.year) << c.flag;
}

// A single file is checked in the compiler's default GNU dialect, raised to gnu++17, and in strict C++20.
TEST(BuildDialect, SingleFileDialectsFollowTheCompilersDefault) {
  testutil::TempDir dir("qv-dialects-test-");
  struct Case {
    const char* macros;
    std::vector<std::string> want;
  } cases[] = {
      {"#define __cplusplus 201402L\n", {"-std=gnu++17", "-std=c++20"}},
      {"#define __STRICT_ANSI__ 1\n#define __cplusplus 201703L\n", {"-std=gnu++17", "-std=c++20"}},
      {"#define __cplusplus 202002L\n", {"-std=gnu++20", "-std=c++20"}},
      {"#define __cplusplus 202302L\n", {"-std=gnu++2b", "-std=c++20"}},
      {"", {"-std=gnu++17", "-std=c++20"}},  // the compiler does not say
  };
  int n = 0;
  for (const auto& c : cases) {
    // No answer kept by another case, test or process is read.
    const std::string tmp = dir.str() + "/" + std::to_string(n++);
    fs::create_directories(tmp);
    EnvGuard tmpdir("TMPDIR", tmp.c_str());
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
    int asked = 0;
    const testutil::FakeRunner fake([&](const std::vector<std::string>& cmd, const RunOptions&) {
      if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"clang version 14", "", 0, false};
      ++asked;
      return RunResult{c.macros, "", 0, false};
    });
    EXPECT_EQ(single_file_dialects(fake), c.want) << c.macros;
    EXPECT_EQ(single_file_dialects(fake), c.want) << c.macros;
    EXPECT_EQ(asked, 1) << "probed once: " << c.macros;
  }
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();  // later tests ask the real compiler
}

// A database entry's compiler is found on the PATH by its name, never run from the folder the entry names;
// a C driver stands for its C++ one, a missing version for the family's driver.
TEST(BuildDriver, AnEntrysCompilerIsThisMachinesDriverOfTheSameName) {
  testutil::TempDir bin("qv-driver-test-");
  for (const char* name : {"g++-12", "g++", "clang++", "c++", "aarch64-linux-gnu-g++"}) {
    write_file(bin.str() + "/" + name, "#!/bin/sh\n");
    fs::permissions(bin.str() + "/" + name, fs::perms::owner_all);
  }
  // default_cxx() is read once per process, before the PATH changes.
  const std::string fallback = default_cxx();
  EnvGuard path("PATH", bin.str().c_str());
  const std::pair<const char*, std::string> cases[] = {
      {"g++-12", "g++-12"},
      {"/opt/evil/g++-12", "g++-12"},  // the folder never counts
      {"gcc-12", "g++-12"},
      {"x86_64-linux-gnu-g++-12", "g++-12"},
      {"aarch64-linux-gnu-g++", "aarch64-linux-gnu-g++"},
      {"g++-13", "g++"},
      {"clang++-15", "clang++"},
      {"clang", "clang++"},
      {"/usr/bin/c++", "c++"},
      {"cc", "c++"},
      {"icpx", fallback},
      {"g++;touch x", fallback},
      {"", fallback},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(entry_driver(entry), want) << entry;
}

TEST(BuildFlags, FloatingPointModelFlags) {
  const std::pair<const char*, bool> cases[] = {
      {"-ffast-math", true},        {"-fno-fast-math", true},
      {"-ffp-contract=off", true},  {"-ffp-contract=fast", true},
      {"-fno-math-errno", true},    {"-frounding-math", true},
      {"-ffp-model=precise", true}, {"-fexcess-precision=standard", true},
      {"-fno-exceptions", false},   {"-ffast", false},
      {"-fmath-errnox", false},     {"-O2", false},
      {"-march=native", false},
  };
  for (const auto& [flag, want] : cases) EXPECT_EQ(fp_model_flag(flag), want) << flag;
}

TEST(BuildHead, TheOpeningSystemIncludesAndTheFlagsTheirHeaderIsBuiltWith) {
  const std::string inc = "#include <cstdio>\n\n#include <vector>\n";
  const struct {
    std::string source, head;
  } heads[] = {
      {inc + "int main() {}\n", inc},
      {"#line 2 \"quorvane-harness\"\n// why\n\n" + inc + "int x;\n", inc},
      {inc + "#include \"mine.h\"\n#include <map>\n", inc},
      {inc + "// later\n#include <map>\n", inc},
      {"/* licence */\n" + inc, ""},
      // A line splice carries the include into the comment or directive before it.
      {"// why \\\n" + inc, ""},
      {"#line 2 \"x\" \\\n" + inc, ""},
      {"// why ?\?/\n" + inc, ""},
      {"#define X 1\n" + inc, ""},
      {"#include <cstdio> // why\n", ""},
      {"#include <cstdio>\r\n", ""},
      {"  #include <cstdio>\n", ""},
      {"#include <>\n", ""},
      {"#include <cstdio>", ""},
      {"int main() {}\n", ""},
  };
  for (const auto& r : heads) EXPECT_EQ(include_head(r.source), r.head) << r.source;

  const struct {
    Words flags;
    std::optional<Words> built_with;
  } flags[] = {
      {{"-std=c++20", "-O2", "-march=native", "-pthread", "-DX=1", "-U", "Y", "-fsanitize=address,undefined",
        "-fno-sanitize-recover=all", "-Wall", "-g1"},
       Words{"-std=c++20", "-O2", "-march=native", "-pthread", "-DX=1", "-U", "Y",
             "-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-Wall", "-g1"}},
      // Quote directories serve "..." includes only; the header is C++ of its own.
      {{"-std=gnu++17", "-iquote", "/p", "-iquote/q", "-x", "c++"}, Words{"-std=gnu++17"}},
      // Directories that <...> includes search, and what instruments, loads or includes other files.
      {{"-std=c++20", "-I/p"}, std::nullopt},
      {{"-std=c++20", "-isystem", "/p"}, std::nullopt},
      {{"-std=c++20", "-include", "x.h"}, std::nullopt},
      {{"-std=c++20", "-fprofile-instr-generate", "-fcoverage-mapping"}, std::nullopt},
      {{"-std=c++20", "-fplugin=x.so"}, std::nullopt},
      {{"-std=c++20", "-x", "c"}, std::nullopt},
      {{"-std=c++20", "--sysroot=/s"}, std::nullopt},
      {{"-D"}, std::nullopt},
  };
  for (const auto& r : flags) EXPECT_EQ(head_flags(r.flags), r.built_with) << r.flags.back();
}
