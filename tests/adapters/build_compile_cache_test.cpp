// Program builds against a fake toolchain: the executable cache and its key, ccache's kept sources, the
// compiler's identity and the fast-linker memo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/dep_cache_internal.hpp"
#include "build_compile_fixture.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
using namespace quorvane::adapters::cpp::build::compile_fixture;
using runtime::RunOptions;
using runtime::RunResult;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;

TEST_F(BuildTest, CacheHitRunsNothing) {
  const std::string src = "int main(){return 3;}";
  ASSERT_TRUE(compile_program(runner_, src, work("a"), opts({"-O2"})).build_ok);
  fake_.take();
  fs::create_directories(tmp_ + "/other");
  BuildOptions o = opts({"-O2"});
  o.workdir = tmp_ + "/other";  // neither workdir nor out_path is in the key
  write_file(tmp_ + "/other/b", "stale");
  Artifact b = compile_program(runner_, src, tmp_ + "/other/b", o);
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
    ASSERT_TRUE(compile_program(runner_, a, work("first"), opts({"-O2"})).build_ok);
    ASSERT_TRUE(compile_program(runner_, a, work("shared"), opts({"-O2"})).build_ok);
    fake_.take();
    ASSERT_TRUE(compile_program(runner_, a + " ", work("shared"), opts({"-O2"})).build_ok);
    EXPECT_FALSE(fake_.take().empty());
    EXPECT_EQ(read(work("shared")), "binary of " + work("shared"));
    ASSERT_TRUE(compile_program(runner_, a, work("fresh"), opts({"-O2"})).build_ok);
    EXPECT_TRUE(fake_.take().empty());
    EXPECT_EQ(read(work("fresh")), "binary of " + work("first")) << (ccache ? "two steps" : "one step");
  }
}

TEST_F(BuildTest, KeyCoversEveryInput) {
  const std::string src = "int main(){}";
  compile_program(runner_, src, work("base"), opts({"-O2", "-pthread"}, {"/l/a.a"}));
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
    compile_program(runner_, v.src, work("v"), v.o);
    auto calls = fake_.take();
    ASSERT_FALSE(calls.empty()) << v.label;
    EXPECT_EQ(calls.back().back(), work("v")) << v.label;
  }
  EXPECT_NE(detail::exe_key(runner_, "clang++", {"-O2", "-pthread"}, {}, src),
            detail::exe_key(runner_, "clang++", {"-O2\0-pthread"}, {}, src));
}

TEST_F(BuildTest, CompilerIdentityIsInTheKey) {
  const std::string src = "int main(){}";
  std::string first = detail::exe_key(runner_, "clang++", {}, {}, src);
  EXPECT_EQ(fake_.take().size(), 1u);
  EXPECT_EQ(detail::exe_key(runner_, "clang++", {}, {}, src), first);
  EXPECT_TRUE(fake_.take().empty());  // read once per process
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c[1] == "--version") return RunResult{"fake clang version 2\n", "", 0, false};
    return std::nullopt;
  };
  EXPECT_NE(detail::exe_key(runner_, "clang++", {}, {}, src), first);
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
  EXPECT_THROW(compiler_identity(runner_, "clang++"), OSError);
  EXPECT_EQ(fake_.take().size(), 1u);
  fail = false;
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& s : seen) callers.emplace_back([&s, this] { s = compiler_identity(runner_, "clang++"); });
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
  ASSERT_TRUE(compile_program(runner_, src, work("a"), opts()).build_ok);
  fake_.take();
  ASSERT_TRUE(compile_program(runner_, src, work("b"), opts()).build_ok);
  EXPECT_TRUE(fake_.take().empty());
  write_file(header, "#define V 2\n");
  ASSERT_TRUE(compile_program(runner_, src, work("c"), opts()).build_ok);
  EXPECT_EQ(fake_.take().size(), 1u);
  ASSERT_TRUE(compile_program(runner_, src, work("d"), opts()).build_ok);
  EXPECT_TRUE(fake_.take().empty());
  fs::remove(header);
  ASSERT_TRUE(compile_program(runner_, src, work("e"), opts()).build_ok);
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
  ASSERT_TRUE(compile_program(runner_, src, work("a"), opts({"-isystem", proj + "/sys"})).build_ok);
  EXPECT_EQ(probes, 1);
  fake_.take();
  write_file(sys + "/own.h", "2");
  ASSERT_TRUE(compile_program(runner_, src, work("b"), opts({"-isystem", proj + "/sys"})).build_ok);
  EXPECT_TRUE(fake_.take().empty());  // a hit: the compiler's own header is covered by its identity
  write_file(proj + "/sys/h.h", "2");
  ASSERT_TRUE(compile_program(runner_, src, work("c"), opts({"-isystem", proj + "/sys"})).build_ok);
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
  EXPECT_TRUE(compile_program(runner_, "int main(){}", work("a"), opts()).build_ok);
  EXPECT_FALSE(fs::exists(work("a")));
  EXPECT_TRUE(fs::is_empty(root() + "/quorvane-exe"));
  // An output but no dependency list: the headers it read are unknown, so it is not kept either.
  fake_.hook = [](const Words& c) -> std::optional<RunResult> {
    if (c.size() > 5) write_file(value_after(c, "-o"), "exe");
    return c.size() > 5 ? std::optional<RunResult>(RunResult{}) : std::nullopt;
  };
  EXPECT_TRUE(compile_program(runner_, "int main(){}", work("a"), opts()).build_ok);
  EXPECT_TRUE(fs::is_empty(root() + "/quorvane-exe"));
  fake_.hook = nullptr;
  fake_.take();
  compile_program(runner_, "int main(){}", work("a"), opts());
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
  EXPECT_THROW(compile_program(runner_, "int main(){}", work("a"), opts({}, {}, "nocxx")), OSError);
  EXPECT_THROW(compile_program(runner_, "int main(){}", work("a"), opts({}, {}, "nocxx")), OSError);
  EXPECT_EQ(fake_.take().size(), 2u);  // asked again: nothing was memoized
  EXPECT_THROW(fast_linker(runner_, "nocxx"), OSError);
}

TEST_F(BuildTest, FastLinkerMemoIsLeastRecentlyUsed) {
  for (int i = 0; i < 8; ++i) fast_linker(runner_, "cxx" + std::to_string(i));
  EXPECT_EQ(fake_.take().size(), 8u);
  fast_linker(runner_, "cxx0");  // refreshes cxx0; cxx1 is now the oldest
  EXPECT_TRUE(fake_.take().empty());
  fast_linker(runner_, "cxx8");
  EXPECT_EQ(fake_.take().size(), 1u);
  fast_linker(runner_, "cxx0");
  EXPECT_TRUE(fake_.take().empty());
  EXPECT_EQ(fast_linker(runner_, "cxx1"), (Words{"-fuse-ld=mold"}));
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
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=lld"}));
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
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
  auto calls = fake_.take();
  ASSERT_FALSE(calls.empty());
  expect_probe(calls.back(), "clang++", "mold");
  // Found within its limits now: kept, and a later process reads it.
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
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
  const std::string first = compiler_identity(runner_, "clang++");
  EXPECT_EQ(fake_.take().size(), 1u);
  EXPECT_NE(compiler_identity(runner_, "clang++"), "");
  EXPECT_EQ(fake_.take().size(), 1u);  // not remembered
  fast_linker(runner_, "clang++");
  EXPECT_FALSE(fs::exists(root() + "/quorvane-probe") && !fs::is_empty(root() + "/quorvane-probe"));
  slow = false;
  EXPECT_NE(compiler_identity(runner_, "clang++"), first);
}

// A later process (the memo emptied) reads the kept answer; another linker on the PATH is a new question.
TEST_F(BuildTest, FastLinkerAnswerIsKeptForLaterProcesses) {
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_EQ(fake_.take().size(), 1u);
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
  EXPECT_TRUE(fake_.take().empty());

  write_file(tmp_ + "/bin/ld.gold", "#!/bin/sh\n");  // the fixture's PATH
  fs::permissions(tmp_ + "/bin/ld.gold", fs::perms::owner_all);
  quorvane::adapters::cpp::build::testing::reset_fast_linker();
  fast_linker(runner_, "clang++");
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
  EXPECT_TRUE(compile_program(runner_, "int main(){return 6;}", work("a"), opts({"-O2"})).build_ok);
  EXPECT_TRUE(seen_while_compiling);
  // Memoized now: the next build probes nothing.
  fake_.take();
  EXPECT_TRUE(compile_program(runner_, "int main(){return 7;}", work("b"), opts({"-O2"})).build_ok);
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
        return fast_linker(runner_, "clang++");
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
    EXPECT_EQ(fast_linker(runner_, "clang++"), (Words{"-fuse-ld=mold"}));
    EXPECT_EQ(fake_.take().size(), fails ? 1u : 0u);
  }
}
