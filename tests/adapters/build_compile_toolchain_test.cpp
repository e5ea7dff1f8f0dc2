// Program builds, sanitizer probes and the project archive with the real compilers of this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "adapters/language/cpp/build/archive.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/dep_cache.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/build/toolchain_testing.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/proc.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp;
using namespace quorvane::adapters::cpp::build;
using runtime::RunOptions;
using runtime::RunResult;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

// A private TMPDIR so that every cache starts empty; the memos start afresh.
class RealBuildTest : public ::testing::Test {
 protected:
  // The directories are made before TMPDIR points into them, and the ccache memo is dropped last,
  // so an answer an earlier test got under another PATH does not carry over.
  void SetUp() override {
    fs::create_directories(tmp_ + "/tmp");
    fs::create_directories(wd());
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    reset();
  }
  // The TMPDIR override ends here, before the members are destroyed, so the variable stops naming
  // the directory while dir_ still exists.
  void TearDown() override {
    tmpdir_.reset();
    reset();
  }
  // The probes answer the same for every test here; only the ccache answer depends on the PATH a test sets.
  static void reset() { quorvane::adapters::cpp::build::testing::reset_ccache(); }
  std::string wd() const { return tmp_ + "/work"; }
  // Each call returns a fresh value, so a test can change the compiler or add link inputs without
  // touching another build. The work directory is the same for all of them.
  BuildOptions opts(Words flags = {"-std=c++20", "-O1"}) const {
    BuildOptions o;
    o.flags = std::move(flags);
    o.workdir = wd();
    return o;
  }
  // A failed run is reported with EXPECT, so the function still returns whatever was printed and
  // the caller's comparison runs as well. It uses the shared sandbox runner, not the runner of the
  // build, so a binary can be executed after a build through a fake one.
  static std::string run_output(const std::string& exe) {
    RunResult r = runtime::sandbox_runner().run({exe}, {});
    EXPECT_TRUE(r.ok()) << exe << ": " << r.stderr;
    return r.stdout;
  }

  // Members are initialised in declaration order and tmp_ reads dir_, so dir_ has to stay first.
  testutil::TempDir dir_{"qv-realbuild-"};
  std::string tmp_ = dir_.str();
  std::optional<EnvGuard> tmpdir_;
  const runtime::SandboxRunner runner_;  // what the builds run through
};

const char* HELLO = "#include <cstdio>\nint main(){ std::puts(\"hello\"); return 0; }\n";

}  // namespace

// A machine without ccache or mold fails this test; it is not skipped.
TEST_F(RealBuildTest, ProbesOfThisMachine) {
  EXPECT_EQ(ccache_prefix(), (Words{"ccache"}));
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
}

TEST_F(RealBuildTest, BuildsRunsAndHitsTheCache) {
  Artifact a = compile_program(runner_, HELLO, wd() + "/orig", opts());
  ASSERT_TRUE(a.build_ok) << a.stderr;
  EXPECT_EQ(run_output(a.binary_path), "hello\n");

  int calls = 0;
  {
    // This runner fails every command with exit status 1, so a successful build through it can
    // come from the cache alone. The output name differs from the first build's, so a hit must not
    // depend on where the binary goes.
    const testutil::FakeRunner none([&](const Words&, const RunOptions&) {
      ++calls;
      return RunResult{"", "", 1, false};
    });
    Artifact b = compile_program(none, HELLO, wd() + "/again", opts());
    EXPECT_TRUE(b.build_ok);
    EXPECT_EQ(b.stderr, "");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run_output(wd() + "/again"), "hello\n");
}

// Programs that open with the same system includes build through one precompiled header of them, with each
// compiler; a program that does not build says so as it would without the header.
TEST_F(RealBuildTest, ProgramsOfOneHeadBuildThroughItsPrecompiledHeader) {
  // The #line directive stands ahead of the includes, so the shared header has to work for sources
  // that do not begin with an include.
  const std::string head = "#line 2 \"quorvane-harness\"\n#include <cstdio>\n#include <vector>\n";
  // The directory carries the effective user id: for uid 1000 it is tmp/quorvane-1000/quorvane-pch
  // under the test's own directory.
  const std::string pch_dir = tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-pch";
  for (const char* cxx : {"clang++", "g++"}) {
    SCOPED_TRACE(cxx);
    BuildOptions o = opts();
    o.cxx = cxx;
    // The two programs differ in the vector's size, so the second is a different text with the
    // same head and not a repeat of the first. They print 2 and 3.
    for (int n : {2, 3}) {
      const std::string src = head + "int main() { std::vector<int> v(" + std::to_string(n) +
                              "); std::printf(\"%zu\\n\", v.size()); }\n";
      Artifact a = compile_program(runner_, src, wd() + "/p" + std::to_string(n) + cxx, o);
      ASSERT_TRUE(a.build_ok) << a.stderr;
      EXPECT_EQ(run_output(a.binary_path), std::to_string(n) + "\n");
    }
    // Both compilers leave their headers in one directory. In the g++ round the clang++ header is
    // still there, and the suffix keeps it out of the count.
    const std::string ext = std::string(cxx) == "g++" ? ".hpp.gch" : ".hpp.pch";
    int made = 0;
    for (const auto& e : fs::directory_iterator(pch_dir))
      made += e.path().string().size() > ext.size() && e.path().string().ends_with(ext);
    // Two programs were built by now, so a count of 2 would mean each made its own header, and 0
    // that none was kept.
    EXPECT_EQ(made, 1);
    Artifact bad = compile_program(runner_, head + "int main() { return missing_q; }\n", wd() + "/bad", o);
    EXPECT_FALSE(bad.build_ok);
    EXPECT_NE(bad.stderr.find("missing_q"), std::string::npos) << bad.stderr;
    EXPECT_EQ(bad.stderr.find("quorvane-pch"), std::string::npos) << bad.stderr;
  }
}

// A precompiled header that no longer loads (cut short, written over) costs one build, and the next build of
// its head makes it again.
TEST_F(RealBuildTest, APrecompiledHeaderThatNoLongerLoadsIsMadeAgain) {
  const std::string head = "#include <cstdio>\n#include <deque>\n";
  const std::string pch_dir = tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-pch";
  BuildOptions o = opts();
  o.cxx = "clang++";
  int n = 0;
  // The counter goes into the source, so every call compiles a new text and cannot be answered by
  // an earlier binary. Calls run from 1 before the loop to 5 at its end. The ASSERT leaves just
  // this lambda, not the test.
  auto build = [&] {
    ++n;
    const std::string src = head + "int main() { std::deque<int> d(" + std::to_string(n) +
                            "); std::printf(\"%zu\\n\", d.size()); }\n";
    Artifact a = compile_program(runner_, src, wd() + "/r" + std::to_string(n), o);
    ASSERT_TRUE(a.build_ok) << a.stderr;
    EXPECT_EQ(run_output(a.binary_path), std::to_string(n) + "\n");
  };
  // The iterator throws if the directory does not exist, so this is called after a first build has
  // created it.
  auto the_pch = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(pch_dir))
      if (e.path().string().ends_with(".hpp.pch")) return e.path();
    return std::nullopt;
  };
  build();
  const std::optional<fs::path> pch = the_pch();
  ASSERT_TRUE(pch.has_value());
  const auto good = fs::file_size(*pch);
  // One damage is 3 bytes long, the other 4096 bytes of 0xff, so both a very short file and a
  // longer one with wrong content are tried. The trace shows the size to tell them apart.
  for (const std::string& damage : {std::string("cut"), std::string(4096, '\xff')}) {
    SCOPED_TRACE(damage.size());
    testutil::write_file(*pch, damage);
    build();  // through the damaged header, then without it
    build();  // made again
    ASSERT_TRUE(the_pch().has_value());
    // A header left damaged would still measure 3 or 4096 bytes. The file is looked up again, so
    // the check does not rely on the new one having the old name.
    EXPECT_EQ(fs::file_size(*the_pch()), good);
  }
}

TEST_F(RealBuildTest, OneStepPathWithoutCcache) {
  // A PATH holding the compiler and linkers but no ccache.
  std::string bin = tmp_ + "/bin";
  fs::create_directories(bin);
  // Tools that are not found are skipped, so the machine need not have every linker in the list.
  for (const char* tool : {"clang++", "ld", "ld.mold", "mold"})
    if (auto p = util::find_executable(tool)) fs::create_symlink(*p, bin + "/" + tool);
  Artifact a;
  {
    // The reduced PATH lasts for this block; the artifact is declared outside it so that the
    // binary can be run afterwards.
    EnvGuard path("PATH", bin.c_str());
    // The ccache answer is memoized, so it has to be dropped after PATH changes for the next call
    // to look again.
    reset();
    ASSERT_TRUE(ccache_prefix().empty());
    a = compile_program(runner_, HELLO, wd() + "/plain", opts());
    ASSERT_TRUE(a.build_ok) << a.stderr;
    // The source is kept beside the output under the same name plus .cpp, byte for byte as it was
    // passed in.
    EXPECT_EQ(util::read_bytes(wd() + "/plain.cpp"), HELLO);
  }
  EXPECT_EQ(run_output(a.binary_path), "hello\n");
}

TEST_F(RealBuildTest, BrokenProgramIsAFailedArtifact) {
  // The first program fails to compile; the second compiles but fails to link, as f is declared
  // and not defined. Both must report the requested output path and an error text.
  for (const char* src : {"int main(){ return missing; }", "int f(); int main(){ return f(); }"}) {
    Artifact a = compile_program(runner_, src, wd() + "/bad", opts());
    EXPECT_FALSE(a.build_ok) << src;
    EXPECT_EQ(a.binary_path, wd() + "/bad");
    EXPECT_NE(a.stderr.find("error"), std::string::npos) << a.stderr;
  }
  // Failed builds leave no entry behind. The directory itself must exist, since is_empty throws on
  // a missing path.
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-exe"));
}

TEST_F(RealBuildTest, HeaderEditMisses) {
  fs::create_directories(tmp_ + "/inc");
  write_file(tmp_ + "/inc/value.h", "#define VALUE \"one\"\n");
  const std::string src = "#include <cstdio>\n#include \"value.h\"\nint main(){ std::puts(VALUE); }\n";
  Words flags = {"-std=c++20", "-I" + tmp_ + "/inc"};
  Artifact a = compile_program(runner_, src, wd() + "/a", opts(flags));
  ASSERT_TRUE(a.build_ok) << a.stderr;
  EXPECT_EQ(run_output(a.binary_path), "one\n");
  // Source text and flags stay as they were, and both header versions have the same length, so
  // neither those nor a file size reveals the edit. A stale hit would print "one".
  write_file(tmp_ + "/inc/value.h", "#define VALUE \"two\"\n");
  Artifact b = compile_program(runner_, src, wd() + "/b", opts(flags));
  ASSERT_TRUE(b.build_ok) << b.stderr;
  EXPECT_EQ(run_output(b.binary_path), "two\n");
}

TEST_F(RealBuildTest, TwoThreadsBuildTheSameText) {
  const std::string src = "#include <cstdio>\nint main(){ std::puts(\"same\"); }\n";
  // Twice: first both miss and race on the kept source and the store, then both hit and race on the entry.
  for (int round = 0; round < 2; ++round) {
    // Each thread writes its own slot and both are joined before the results are read, so no lock
    // is needed here.
    Artifact r[2];
    std::thread t0(
        [&] { r[0] = compile_program(runner_, src, wd() + "/t0_" + std::to_string(round), opts()); });
    std::thread t1(
        [&] { r[1] = compile_program(runner_, src, wd() + "/t1_" + std::to_string(round), opts()); });
    t0.join();
    t1.join();
    for (auto& a : r) {
      ASSERT_TRUE(a.build_ok) << a.stderr;
      EXPECT_EQ(run_output(a.binary_path), "same\n");
    }
  }
  // The pair has two different sources, so swapped results would show up as "hello" before "same".
  auto pair = compile_pair(runner_, BuildRequest{src, wd() + "/pa", {"-std=c++20"}, wd()},
                           BuildRequest{HELLO, wd() + "/pb", {"-std=c++20"}, wd()});
  EXPECT_EQ(run_output(pair.first.binary_path), "same\n");
  EXPECT_EQ(run_output(pair.second.binary_path), "hello\n");
}

TEST_F(RealBuildTest, SanitizerProbes) {
  // The fixture resets the ccache memo alone, so this test clears the toolchain memos itself,
  // before to force real probes and after to leave nothing for later tests.
  quorvane::adapters::cpp::build::testing::reset_toolchains();
  EXPECT_EQ(sanitizer_toolchain(runner_), (Toolchain{"clang++", "-std=c++20"}));
  EXPECT_EQ(tsan_toolchain(runner_), (Toolchain{"clang++", "-std=c++20"}));
  quorvane::adapters::cpp::build::testing::reset_toolchains();
}

TEST_F(RealBuildTest, ArchiveOfTwoUnitsLinks) {
  fs::create_directories(tmp_ + "/proj");
  auto unit = [&](const std::string& name, const std::string& text) {
    std::string p = tmp_ + "/proj/" + name;
    write_file(p, text);
    return compile_db::TU{p, tmp_ + "/proj", {"-I" + tmp_ + "/proj"}, {}};
  };
  // The units form a chain across files: main prints g(), which is f() + 2, or 40 + 2 = 42. The
  // archive must therefore resolve a call from one of its members to another.
  auto a = unit("a.cpp", "int f(){ return 40; }\n");
  auto b = unit("b.cpp", "int f(); int g(){ return f() + 2; }\n");
  auto target = unit("main.cpp", "#include <cstdio>\nint g();\nint main(){ std::printf(\"%d\\n\", g()); }\n");
  auto archive = build::project_archive(runner_, {a, b, target}, target.file);
  ASSERT_TRUE(archive.has_value());
  BuildOptions o = opts();
  o.link_inputs = {*archive};
  // The harness is compiled from the target's own text, so main comes from here while g and f come
  // from the archive.
  Artifact h = compile_program(runner_, util::read_bytes(target.file), wd() + "/harness", o);
  ASSERT_TRUE(h.build_ok) << h.stderr;
  EXPECT_EQ(run_output(h.binary_path), "42\n");

  int calls = 0;
  const testutil::FakeRunner none([&](const Words&, const RunOptions&) {
    ++calls;
    return RunResult{"", "", 1, false};
  });
  // Asked again with a runner that fails every command, the archive must come back under the same
  // path without a single command being run.
  EXPECT_EQ(build::project_archive(none, {a, b, target}, target.file), archive);
  EXPECT_EQ(calls, 0);
}

TEST_F(RealBuildTest, LaterBuildToAHitsPathLeavesTheEntryAlone) {
  // The linker the probe picks (mold here) writes an existing output in place; a hit placed by hard link
  // shares its inode with the cache entry.
  const std::string prog_a = "#include <cstdio>\nint main(){ std::puts(\"A\"); }\n";
  const std::string prog_b = "#include <cstdio>\nint main(){ std::puts(\"B\"); }\n";
  ASSERT_TRUE(compile_program(runner_, prog_a, wd() + "/first", opts()).build_ok);
  ASSERT_TRUE(compile_program(runner_, prog_a, wd() + "/shared", opts()).build_ok);  // a hit
  // If this build wrote through the existing file, the bytes of B would land in the cache entry of
  // A wherever the two share an inode.
  ASSERT_TRUE(compile_program(runner_, prog_b, wd() + "/shared", opts()).build_ok);
  EXPECT_EQ(run_output(wd() + "/shared"), "B\n");
  // This build of A can be served from the entry, so printing "A" shows that the entry was not
  // overwritten. The first output is checked as well, as it may be linked to the same entry.
  ASSERT_TRUE(compile_program(runner_, prog_a, wd() + "/fresh", opts()).build_ok);
  EXPECT_EQ(run_output(wd() + "/fresh"), "A\n");
  EXPECT_EQ(run_output(wd() + "/first"), "A\n");
}

TEST_F(RealBuildTest, HeaderEditInAProjectSystemDirectoryMisses) {
  // -isystem headers are system headers to the compiler: a dependency list without them would keep a stale
  // hit.
  fs::create_directories(tmp_ + "/sys");
  write_file(tmp_ + "/sys/value.h", "#define VALUE \"one\"\n");
  const std::string src = "#include <cstdio>\n#include <value.h>\nint main(){ std::puts(VALUE); }\n";
  // The option and its directory are two separate words here, unlike the joined -I form.
  Words flags = {"-std=c++20", "-isystem", tmp_ + "/sys"};
  Artifact a = compile_program(runner_, src, wd() + "/a", opts(flags));
  ASSERT_TRUE(a.build_ok) << a.stderr;
  EXPECT_EQ(run_output(a.binary_path), "one\n");
  write_file(tmp_ + "/sys/value.h", "#define VALUE \"two\"\n");
  Artifact b = compile_program(runner_, src, wd() + "/b", opts(flags));
  ASSERT_TRUE(b.build_ok) << b.stderr;
  EXPECT_EQ(run_output(b.binary_path), "two\n");
  // The manifest names the project header and none of the compiler's own (<cstdio> and what it pulls in).
  const std::string exe_dir = tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()) + "/quorvane-exe";
  for (const auto& e : fs::directory_iterator(exe_dir)) {
    if (e.path().extension() != build::MANIFEST_EXT) continue;
    std::string manifest = util::read_bytes(e.path());
    // Paths in the manifest are counted by their NUL bytes: one for the project's value.h. Listing
    // <cstdio> too would raise the count.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\0'), 1) << manifest;
    EXPECT_NE(manifest.find(tmp_ + "/sys/value.h"), std::string::npos) << manifest;
  }
}
