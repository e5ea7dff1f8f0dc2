// Program builds against a fake toolchain: exact commands, the executable cache, ccache's kept sources, the
// fast-linker memo and compile_pair's ordering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/dep_cache_internal.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
using runtime::RunOptions;
using runtime::RunResult;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

std::string read(const std::string& p) { return util::read_bytes(p); }

std::string value_after(const Words& cmd, const std::string& opt) {
  for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == opt) return cmd[i + 1];
  return "";
}

// A compiler that "builds" by writing its -o and -MF outputs; records every command.
struct FakeToolchain {
  std::mutex mu;
  std::vector<Words> calls;
  std::set<std::string> linkers_ok = {"mold"};
  std::vector<std::string> headers;                            // listed in every depfile after the source
  std::function<std::optional<RunResult>(const Words&)> hook;  // a scripted answer, or none for the default

  std::vector<RunOptions> options;  // of each call, in order

  RunResult operator()(const Words& cmd, const RunOptions& o) {
    {
      std::lock_guard lock(mu);
      calls.push_back(cmd);
      options.push_back(o);
    }
    if (hook)
      if (auto r = hook(cmd)) return *r;
    if (cmd.size() == 2 && cmd[1] == "--version") return {"fake clang version 1\n", "", 0, false};
    if (cmd.size() == 5 && cmd[1].rfind("-fuse-ld=", 0) == 0)
      return {"", "", linkers_ok.count(cmd[1].substr(9)) ? 0 : 1, false};
    std::string out = value_after(cmd, "-o");
    std::string dep = value_after(cmd, "-MF");
    if (!out.empty()) write_file(out, "binary of " + out);
    if (!dep.empty()) {
      std::string text = out + ": src.cpp";
      for (const auto& h : headers) text += " \\\n  " + h;
      write_file(dep, text + "\n");
    }
    return {"", "link warning", 0, false};
  }

  std::vector<Words> take() {
    std::lock_guard lock(mu);
    auto out = calls;
    calls.clear();
    options.clear();
    return out;
  }
};

// A private TMPDIR (so the caches start empty), a PATH with or without a "ccache", reset memos and the fake.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ + "/bin");
    fs::create_directories(tmp_ + "/work");
    fs::create_directories(tmp_ + "/tmp");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    path_.emplace("PATH", (tmp_ + "/bin").c_str());
    reset();
    runner_ = std::make_unique<runtime::ScopedRunner>(
        [this](const Words& c, const RunOptions& o) { return fake_(c, o); });
  }
  void TearDown() override {
    runner_.reset();
    path_.reset();
    tmpdir_.reset();
    reset();
  }
  static void reset() {
    quorvane::adapters::cpp::build::testing::reset_ccache();
    quorvane::adapters::cpp::build::testing::reset_fast_linker();
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  }
  void with_ccache() {
    std::string p = tmp_ + "/bin/ccache";
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    quorvane::adapters::cpp::build::testing::reset_ccache();
  }
  std::string work(const std::string& name) const { return tmp_ + "/work/" + name; }
  std::string root() const { return tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()); }
  BuildOptions opts(Words flags = {}, Words link_inputs = {}, std::string cxx = "clang++") const {
    BuildOptions o;
    o.flags = std::move(flags);
    o.workdir = tmp_ + "/work";
    o.cxx = std::move(cxx);
    o.link_inputs = std::move(link_inputs);
    return o;
  }
  BuildRequest request(const std::string& src, const std::string& name) const {
    BuildRequest r;
    r.source_code = src;
    r.out_path = work(name);
    r.flags = {"-O2"};
    r.workdir = tmp_ + "/work";
    return r;
  }

  testutil::TempDir dir_{"qv-build-test-"};
  std::string tmp_ = dir_.str();
  std::optional<EnvGuard> tmpdir_, path_;
  FakeToolchain fake_;
  std::unique_ptr<runtime::ScopedRunner> runner_;
};

// The probe command for `linker`, its temporary paths checked by shape.
void expect_probe(const Words& cmd, const std::string& cxx, const std::string& linker) {
  ASSERT_EQ(cmd.size(), 5u);
  EXPECT_EQ(cmd[0], cxx);
  EXPECT_EQ(cmd[1], "-fuse-ld=" + linker);
  EXPECT_NE(cmd[2].find("/quorvane-ld-"), std::string::npos);
  EXPECT_EQ(util::path_name(cmd[2]), "p.cpp");
  EXPECT_EQ(cmd[3], "-o");
  EXPECT_EQ(cmd[4], util::path_parent(cmd[2]) + "/p");
}

}  // namespace

TEST_F(BuildTest, OneStepCommands) {
  const std::string src = "int main(){return 0;}\n";
  Artifact a = compile_program(src, work("orig"), opts({"-O2", "-pthread"}, {"/lib/x.a"}));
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
  compile_program("int main(){return 1;}", work("b"), opts());
  calls = fake_.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            (Words{"clang++", "-fuse-ld=mold", "-MD", "-MF", work("b.d"), work("b.cpp"), "-o", work("b")}));
}

TEST_F(BuildTest, NoLinkerLinks) {
  fake_.linkers_ok.clear();
  compile_program("int main(){}", work("p"), opts({"-g"}, {}, "g++"));
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 5u);
  expect_probe(calls[1], "g++", "mold");
  expect_probe(calls[2], "g++", "lld");
  expect_probe(calls[3], "g++", "gold");
  EXPECT_EQ(calls[4], (Words{"g++", "-g", "-MD", "-MF", work("p.d"), work("p.cpp"), "-o", work("p")}));
  EXPECT_TRUE(fast_linker("g++").empty());
  EXPECT_TRUE(fake_.take().empty());
}

TEST_F(BuildTest, TwoStepCommandsWithCcache) {
  with_ccache();
  const std::string src = "int main(){return 2;}";
  std::string kept = root() + "/quorvane-ccsrc/" + util::sha1_hex(src) + ".cpp";
  Artifact a = compile_program(src, work("orig"), opts({"-O2"}, {"/lib/p.a"}));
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
  compile_program(src, work("san"), opts({"-fsanitize=address"}));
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
  Artifact a = compile_program("int main(){", work("bad"), opts());
  EXPECT_FALSE(a.build_ok);
  EXPECT_EQ(a.stderr, "a.cpp:1: error: nope");
  auto calls = fake_.take();
  ASSERT_EQ(calls.size(), 3u);  // identity, compile and the linker probe beside it: no link
  EXPECT_EQ(calls[0][1], "--version");
  for (const auto& c : calls) EXPECT_TRUE(c[0] == "ccache" || c.size() <= 5) << c.back();
  // Nothing was stored: the same build runs again.
  compile_program("int main(){", work("bad"), opts());
  EXPECT_EQ(fake_.take().size(), 1u);
}

// A step that runs out of time fails the build, marked timed out and worded by the limit it met: CPU time of
// the compiler (the configured bound) or the wall ceiling five times as long. A compile error stays an error.
TEST_F(BuildTest, TimeoutSaysWhichLimitItMet) {
  struct Case {
    const char* what;
    bool ccache;
    int bound;  // set_build_timeout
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
    set_build_timeout(c.bound);
    fake_.hook = [&](const Words& cmd) -> std::optional<RunResult> {
      if (cmd.back().find("/work/") != std::string::npos && value_after(cmd, "-MF") != "") return c.answer;
      return std::nullopt;
    };
    const std::string out = work("slow" + std::to_string(n++));
    Artifact a = compile_program("int main(){}", out, opts());
    EXPECT_FALSE(a.build_ok);
    EXPECT_EQ(a.timed_out, c.timed_out);
    EXPECT_EQ(a.stderr, c.words);
    std::lock_guard lock(fake_.mu);
    ASSERT_FALSE(fake_.options.empty());
    EXPECT_EQ(fake_.options.back().timeout_sec, c.bound);
    EXPECT_EQ(fake_.options.back().wall_ceiling_sec, 5 * c.bound);
  }
  set_build_timeout(DEFAULT_BUILD_TIMEOUT_SEC);
  EXPECT_EQ(build_timeout(), 120);
  set_build_timeout(0);  // kept: no step may run unbounded
  EXPECT_EQ(build_timeout(), 120);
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
        compile_program("int main(){return " + std::to_string(user_dir) + ";}", work(name), opts()).build_ok);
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

TEST_F(BuildTest, CacheHitRunsNothing) {
  const std::string src = "int main(){return 3;}";
  ASSERT_TRUE(compile_program(src, work("a"), opts({"-O2"})).build_ok);
  fake_.take();
  fs::create_directories(tmp_ + "/other");
  BuildOptions o = opts({"-O2"});
  o.workdir = tmp_ + "/other";  // neither workdir nor out_path is in the key
  write_file(tmp_ + "/other/b", "stale");
  Artifact b = compile_program(src, tmp_ + "/other/b", o);
  EXPECT_TRUE(b.build_ok);
  EXPECT_EQ(b.stderr, "");
  EXPECT_TRUE(fake_.take().empty());
  EXPECT_EQ(read(tmp_ + "/other/b"), "binary of " + work("a"));
  EXPECT_FALSE(fs::exists(tmp_ + "/other/b.cpp"));
  // A hard link to the entry, which is a copy of the first build's output, not a link to it.
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ + "/other/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  struct stat first {};
  ASSERT_EQ(::stat(work("a").c_str(), &first), 0);
  EXPECT_NE(first.st_ino, st.st_ino);
}

TEST_F(BuildTest, BuildOverAHitNeverWritesIntoTheEntry) {
  // The fake writes outputs in place, as mold does; a hit at "shared" is a hard link to A's entry. (With
  // "-O2" the link command is not mistaken for the fake's linker probe.)
  for (bool ccache : {false, true}) {
    if (ccache) with_ccache();
    const std::string a = ccache ? "int main(){return 5;}" : "int main(){return 4;}";
    ASSERT_TRUE(compile_program(a, work("first"), opts({"-O2"})).build_ok);
    ASSERT_TRUE(compile_program(a, work("shared"), opts({"-O2"})).build_ok);
    fake_.take();
    ASSERT_TRUE(compile_program(a + " ", work("shared"), opts({"-O2"})).build_ok);
    EXPECT_FALSE(fake_.take().empty());
    EXPECT_EQ(read(work("shared")), "binary of " + work("shared"));
    ASSERT_TRUE(compile_program(a, work("fresh"), opts({"-O2"})).build_ok);
    EXPECT_TRUE(fake_.take().empty());
    EXPECT_EQ(read(work("fresh")), "binary of " + work("first")) << (ccache ? "two steps" : "one step");
  }
}

TEST_F(BuildTest, KeyCoversEveryInput) {
  const std::string src = "int main(){}";
  compile_program(src, work("base"), opts({"-O2", "-pthread"}, {"/l/a.a"}));
  fake_.take();
  struct Variant {
    const char* label;
    std::string src;
    BuildOptions o;
  } variants[] = {
      {"one flag holding both words", src, opts({"-O2 -pthread"}, {"/l/a.a"})},
      {"flag order", src, opts({"-pthread", "-O2"}, {"/l/a.a"})},
      {"link input path", src, opts({"-O2", "-pthread"}, {"/l/b.a"})},
      {"compiler", src, opts({"-O2", "-pthread"}, {"/l/a.a"}, "g++")},
      {"source", src + " ", opts({"-O2", "-pthread"}, {"/l/a.a"})},
  };
  for (auto& v : variants) {
    compile_program(v.src, work("v"), v.o);
    auto calls = fake_.take();
    ASSERT_FALSE(calls.empty()) << v.label;
    EXPECT_EQ(calls.back().back(), work("v")) << v.label;
  }
  EXPECT_NE(detail::exe_key("clang++", {"-O2", "-pthread"}, {}, src),
            detail::exe_key("clang++", {"-O2\0-pthread"}, {}, src));
}

TEST_F(BuildTest, CompilerIdentityIsInTheKey) {
  const std::string src = "int main(){}";
  std::string first = detail::exe_key("clang++", {}, {}, src);
  EXPECT_EQ(fake_.take().size(), 1u);
  EXPECT_EQ(detail::exe_key("clang++", {}, {}, src), first);
  EXPECT_TRUE(fake_.take().empty());  // read once per process
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c[1] == "--version") return RunResult{"fake clang version 2\n", "", 0, false};
    return std::nullopt;
  };
  EXPECT_NE(detail::exe_key("clang++", {}, {}, src), first);
}

// Concurrent first callers share one --version run; a compiler that could not be started is asked again.
TEST_F(BuildTest, CompilerIdentityIsReadOnceByConcurrentCallersAndAFailureIsNotKept) {
  bool fail = true;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (c[1] != "--version") return std::nullopt;
    if (fail) throw OSError("cannot start " + c[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others arrive meanwhile
    return std::nullopt;
  };
  EXPECT_THROW(compiler_identity("clang++"), OSError);
  EXPECT_EQ(fake_.take().size(), 1u);
  fail = false;
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& s : seen) callers.emplace_back([&s] { s = compiler_identity("clang++"); });
  }
  EXPECT_EQ(fake_.take().size(), 1u);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_NE(seen.front().find("fake clang version 1"), std::string::npos);
}

TEST_F(BuildTest, HeaderEditMisses) {
  std::string header = tmp_ + "/work/h.h";
  write_file(header, "#define V 1\n");
  fake_.headers = {"h.h"};  // relative, as the compiler writes it: resolved against the current directory
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_ + "/work");
  const std::string src = "#include \"h.h\"\nint main(){return V;}";
  ASSERT_TRUE(compile_program(src, work("a"), opts()).build_ok);
  fake_.take();
  ASSERT_TRUE(compile_program(src, work("b"), opts()).build_ok);
  EXPECT_TRUE(fake_.take().empty());
  write_file(header, "#define V 2\n");
  ASSERT_TRUE(compile_program(src, work("c"), opts()).build_ok);
  EXPECT_EQ(fake_.take().size(), 1u);
  ASSERT_TRUE(compile_program(src, work("d"), opts()).build_ok);
  EXPECT_TRUE(fake_.take().empty());
  fs::remove(header);
  ASSERT_TRUE(compile_program(src, work("e"), opts()).build_ok);
  EXPECT_EQ(fake_.take().size(), 1u);
  fs::current_path(cwd);
}

TEST_F(BuildTest, OnlyTheCompilersOwnHeadersGoUnrecorded) {
  const std::string sys = tmp_ + "/sys", proj = tmp_ + "/proj";
  write_file(sys + "/own.h", "1");
  write_file(proj + "/sys/h.h", "1");  // a project -isystem directory: recorded
  fake_.headers = {sys + "/own.h", proj + "/sys/h.h"};
  int probes = 0;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (c != Words{"clang++", "-E", "-x", "c++", "-v", "-"}) return std::nullopt;
    ++probes;
    return RunResult{"",
                     "ignoring nonexistent directory \"/nowhere\"\n#include \"...\" search starts here:\n"
                     "#include <...> search starts here:\n " +
                         tmp_ + "/x/../sys\nEnd of search list.\n",
                     0, false};
  };
  const std::string src = "int main(){}";
  ASSERT_TRUE(compile_program(src, work("a"), opts({"-isystem", proj + "/sys"})).build_ok);
  EXPECT_EQ(probes, 1);
  fake_.take();
  write_file(sys + "/own.h", "2");
  ASSERT_TRUE(compile_program(src, work("b"), opts({"-isystem", proj + "/sys"})).build_ok);
  EXPECT_TRUE(fake_.take().empty());  // a hit: the compiler's own header is covered by its identity
  write_file(proj + "/sys/h.h", "2");
  ASSERT_TRUE(compile_program(src, work("c"), opts({"-isystem", proj + "/sys"})).build_ok);
  EXPECT_EQ(fake_.take().size(), 1u);  // rebuilt; the report was read once for the driver
  EXPECT_EQ(probes, 1);
}

TEST(BuildSearchList, CompilerReports) {
  struct Case {
    const char* what;
    const char* report;
    Words dirs;
  } cases[] = {
      {"clang",
       "clang version 14\n#include \"...\" search starts here:\n#include <...> search starts here:\n"
       " /usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12\n /usr/include\nEnd of search "
       "list.\n",
       {"/usr/include/c++/12", "/usr/include"}},
      {"quote dirs and later lines left out",
       "#include \"...\" search starts here:\n /q\n#include <...> search starts here:\n /a\r\nEnd of search "
       "list.\n /b\n",
       {"/a"}},
      {"frameworks",
       "#include <...> search starts here:\n /F (framework directory)\nEnd of search list.\n",
       {"/F"}},
      {"relative entries skipped",
       "#include <...> search starts here:\n rel\n /r\nEnd of search list.\n",
       {"/r"}},
      {"no list", "error: no input", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_search_list(c.report), c.dirs) << c.what;
  EXPECT_TRUE(detail::under_any("/usr/include/stdio.h", {"/opt", "/usr/include"}));
  EXPECT_FALSE(detail::under_any("/usr/include2/x.h", {"/usr/include"}));
  EXPECT_FALSE(detail::under_any("/usr/include", {"/usr/include"}));
  EXPECT_TRUE(detail::under_any("/x.h", {"/"}));
}

TEST_F(BuildTest, NothingStoredWithoutOutputOrDepfile) {
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c.size() > 5) return RunResult{"", "", 0, false};  // claims success, writes nothing
    return std::nullopt;
  };
  EXPECT_TRUE(compile_program("int main(){}", work("a"), opts()).build_ok);
  EXPECT_FALSE(fs::exists(work("a")));
  EXPECT_TRUE(fs::is_empty(root() + "/quorvane-exe"));
  // An output but no dependency list: the headers it read are unknown, so it is not kept either.
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c.size() > 5) write_file(value_after(c, "-o"), "exe");
    return c.size() > 5 ? std::optional<RunResult>(RunResult{}) : std::nullopt;
  };
  EXPECT_TRUE(compile_program("int main(){}", work("a"), opts()).build_ok);
  EXPECT_TRUE(fs::is_empty(root() + "/quorvane-exe"));
  fake_.hook = nullptr;
  fake_.take();
  compile_program("int main(){}", work("a"), opts());
  EXPECT_EQ(fake_.take().size(), 1u);
  EXPECT_FALSE(fs::is_empty(root() + "/quorvane-exe"));
}

TEST_F(BuildTest, PlaceReplacesWhatIsThere) {
  std::string entry = tmp_ + "/entry";
  write_file(entry, "exe");
  ::chmod(entry.c_str(), 0755);
  fs::create_symlink(tmp_ + "/nowhere", work("dangling"));
  detail::exe_place(entry, work("dangling"));
  EXPECT_EQ(read(work("dangling")), "exe");
  EXPECT_FALSE(fs::is_symlink(work("dangling")));
  write_file(work("plain"), "old");
  detail::exe_place(entry, work("plain"));
  EXPECT_EQ(read(work("plain")), "exe");
  struct stat st {};
  ASSERT_EQ(::stat(work("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(BuildTest, CompilerThatCannotStartRaisesAndIsNotMemoized) {
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c[0] == "nocxx") throw runtime::SpawnError("cannot start nocxx", ENOENT);
    return std::nullopt;
  };
  EXPECT_THROW(compile_program("int main(){}", work("a"), opts({}, {}, "nocxx")), OSError);
  EXPECT_THROW(compile_program("int main(){}", work("a"), opts({}, {}, "nocxx")), OSError);
  EXPECT_EQ(fake_.take().size(), 2u);  // asked again: nothing was memoized
  EXPECT_THROW(fast_linker("nocxx"), OSError);
}

TEST_F(BuildTest, FastLinkerMemoIsLeastRecentlyUsed) {
  for (int i = 0; i < 8; ++i) fast_linker("cxx" + std::to_string(i));
  EXPECT_EQ(fake_.take().size(), 8u);
  fast_linker("cxx0");  // refreshes cxx0; cxx1 is now the oldest
  EXPECT_TRUE(fake_.take().empty());
  fast_linker("cxx8");
  EXPECT_EQ(fake_.take().size(), 1u);
  fast_linker("cxx0");
  EXPECT_TRUE(fake_.take().empty());
  EXPECT_EQ(fast_linker("cxx1"), (Words{"-fuse-ld=mold"}));
  EXPECT_TRUE(fake_.take().empty());  // evicted, and answered by the answer kept on disk
}

// A linker whose probe ran out of time is unknown, not missing: the one found after it serves this call only,
// and nothing is remembered or kept, so the next call asks mold again.
TEST_F(BuildTest, LinkerProbeOutOfTimeIsNeitherRememberedNorKept) {
  bool slow = true;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (slow && c.size() == 5 && c[1] == "-fuse-ld=mold") {
      RunResult r{"", "timeout", 124, true};
      r.cpu_exhausted = true;
      return r;
    }
    return std::nullopt;
  };
  fake_.linkers_ok = {"mold", "lld"};
  EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=lld"}));
  EXPECT_FALSE(fs::exists(root() + "/quorvane-probe") && !fs::is_empty(root() + "/quorvane-probe"));
  {
    std::lock_guard lock(fake_.mu);
    for (std::size_t i = 0; i < fake_.calls.size(); ++i) {
      if (fake_.calls[i].size() != 5) continue;
      EXPECT_EQ(fake_.options[i].timeout_sec, 30);
      EXPECT_EQ(fake_.options[i].wall_ceiling_sec, 150);
    }
  }
  fake_.take();
  slow = false;
  EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=mold"}));
  auto calls = fake_.take();
  ASSERT_FALSE(calls.empty());
  expect_probe(calls.back(), "clang++", "mold");
  // Found within its limits now: kept, and a later process reads it.
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_TRUE(fake_.take().empty());
}

// A "--version" that ran out of time is not the compiler's identity: it is asked again, and no probe answer
// is kept under it.
TEST_F(BuildTest, CompilerIdentityOutOfTimeIsAskedAgain) {
  write_file(tmp_ + "/bin/clang++", "#!/bin/sh\n");  // found on the PATH, so its stamp reads the identity
  ::chmod((tmp_ + "/bin/clang++").c_str(), 0755);
  bool slow = true;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    if (slow && c.size() == 2 && c[1] == "--version") return RunResult{"", "timeout", 124, true};
    return std::nullopt;
  };
  const std::string first = compiler_identity("clang++");
  EXPECT_EQ(fake_.take().size(), 1u);
  EXPECT_NE(compiler_identity("clang++"), "");
  EXPECT_EQ(fake_.take().size(), 1u);  // not remembered
  fast_linker("clang++");
  EXPECT_FALSE(fs::exists(root() + "/quorvane-probe") && !fs::is_empty(root() + "/quorvane-probe"));
  slow = false;
  EXPECT_NE(compiler_identity("clang++"), first);
}

// A later process (the memo emptied) reads the kept answer; another linker on the PATH is a new question.
TEST_F(BuildTest, FastLinkerAnswerIsKeptForLaterProcesses) {
  EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_EQ(fake_.take().size(), 1u);
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_TRUE(fake_.take().empty());

  write_file(tmp_ + "/bin/ld.gold", "#!/bin/sh\n");  // the fixture's PATH
  fs::permissions(tmp_ + "/bin/ld.gold", fs::perms::owner_all);
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  fast_linker("clang++");
  EXPECT_EQ(fake_.take().size(), 1u);
}

// A first build's linker probe runs while its compile does, not after it.
TEST_F(BuildTest, LinkerProbeOverlapsTheCompile) {
  with_ccache();
  std::mutex mu;
  std::condition_variable cv;
  bool probing = false;
  bool seen_while_compiling = false;
  fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
    std::unique_lock lock(mu);
    if (c.size() == 5 && c[1].rfind("-fuse-ld=", 0) == 0) {
      probing = true;
      cv.notify_all();
    } else if (c[0] == "ccache") {
      seen_while_compiling = cv.wait_for(lock, std::chrono::seconds(20), [&] { return probing; });
    }
    return std::nullopt;
  };
  EXPECT_TRUE(compile_program("int main(){return 6;}", work("a"), opts({"-O2"})).build_ok);
  EXPECT_TRUE(seen_while_compiling);
  // Memoized now: the next build probes nothing.
  fake_.take();
  EXPECT_TRUE(compile_program("int main(){return 7;}", work("b"), opts({"-O2"})).build_ok);
  for (const auto& c : fake_.take()) EXPECT_FALSE(c.size() == 5 && c[1].rfind("-fuse-ld=", 0) == 0);
}

// Callers that overlap a first probe of the same driver wait for its answer instead of probing again; its
// failure is theirs too.
TEST_F(BuildTest, OverlappingFirstCallersShareOneProbe) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the probe fails" : "the probe answers");
    quorvane::adapters::cpp::build::testing::reset_fast_linker();
    fs::remove_all(root() + "/quorvane-probe");
    std::mutex mu;
    std::condition_variable cv;
    int probes = 0;
    int arrived = 0;
    fake_.hook = [&](const Words& c) -> std::optional<RunResult> {
      if (c.size() != 5 || c[1] != "-fuse-ld=mold") return std::nullopt;
      std::unique_lock lock(mu);
      ++probes;
      cv.notify_all();
      // Held until the other callers are in (a second probe ends the waits at once).
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3 || probes > 1; });
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return probes > 1; });
      if (fails) throw runtime::SpawnError("cannot start clang++", ENOENT);
      return std::nullopt;
    };
    std::vector<std::future<Words>> callers;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        {
          std::lock_guard lock(mu);
          ++arrived;
          cv.notify_all();
        }
        return fast_linker("clang++");
      }));
      if (i == 0) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return probes > 0; });
      }
    }
    for (auto& f : callers) {
      if (fails)
        EXPECT_THROW(f.get(), OSError);
      else
        EXPECT_EQ(f.get(), (Words{"-fuse-ld=mold"}));
    }
    EXPECT_EQ(probes, 1);
    fake_.hook = nullptr;
    fake_.take();
    // A failure stores nothing: the next call probes again.
    EXPECT_EQ(fast_linker("clang++"), (Words{"-fuse-ld=mold"}));
    EXPECT_EQ(fake_.take().size(), fails ? 1u : 0u);
  }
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
  auto [ra, rb] = compile_pair(request("int main(){return 1;}", "a"), request("int main(){return 2;}", "b"));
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
  fast_linker("clang++");
  compiler_identity("clang++");
  BuildRequest a = request("int main(){}", "a");
  a.cxx = "nocxx";
  EXPECT_THROW(compile_pair(a, request("int main(){return 2;}", "b")), OSError);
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
    runtime::ScopedRunner fake([&](const std::vector<std::string>& cmd, const RunOptions&) {
      if (cmd.size() == 2 && cmd[1] == "--version") return RunResult{"clang version 14", "", 0, false};
      ++asked;
      return RunResult{c.macros, "", 0, false};
    });
    EXPECT_EQ(single_file_dialects(), c.want) << c.macros;
    EXPECT_EQ(single_file_dialects(), c.want) << c.macros;
    EXPECT_EQ(asked, 1) << "probed once: " << c.macros;
  }
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();  // later tests ask the real compiler
}
