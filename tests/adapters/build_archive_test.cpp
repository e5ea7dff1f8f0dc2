// The project archive against a fake compiler and archiver: membership, flags, keys and the caches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapters/language/cpp/build/archive.hpp"
#include "adapters/language/cpp/build/archive_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/link_inputs.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp;
using compile_db::TU;
using runtime::RunOptions;
using runtime::RunResult;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

// Gives the word after the first opt in a command, or an empty string when opt is absent or last;
// the i + 1 bound keeps the read inside the list. For the words -c a.cpp and the option -c it
// gives a.cpp.
std::string value_after(const Words& cmd, const std::string& opt) {
  for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == opt) return cmd[i + 1];
  return "";
}

// Gives a test its own folder tree and a fake runner that logs each command and plays the compiler
// and the archiver by writing small text files. TMPDIR points into that tree, so the caches appear
// under root(). The compiler identity outlives a single build, so it is reset before and after
// each test; otherwise the --version calls seen would depend on which test ran first.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ + "/tmp");
    fs::create_directories(tmp_ + "/src");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
    // The lambda reads headers_ when a command runs, so a test can set it after SetUp. calls_ is
    // filled without a lock; the test with two threads uses a runner of its own with an atomic
    // counter.
    runner_ = testutil::shared_fake([this](const Words& cmd, const RunOptions&) {
      calls_.push_back(cmd);
      if (cmd[1] == "--version") return RunResult{"clang 14", "", 0, false};
      if (cmd[0] == "ar") {
        // In ar --thin rcs out members, word 3 is the output.
        write_file(cmd[3], "archive");
        return RunResult{};
      }
      std::string src = value_after(cmd, "-c");
      // A source with bad in its path plays the unit that does not compile; it returns before an
      // object is written.
      if (src.find("bad") != std::string::npos) return RunResult{"", "error", 1, false};
      write_file(value_after(cmd, "-o"), "object of " + src);
      // A make rule naming the source and its headers, from which the build learns what an object
      // depends on beyond the .cpp.
      write_file(value_after(cmd, "-MF"), "x.o: " + src + " " + headers_ + "\n");
      return RunResult{};
    });
  }
  void TearDown() override {
    tmpdir_.reset();
    quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  }
  // Writing the same name again replaces the file, which is how a test edits a source while
  // keeping the TU it already holds.
  TU unit(const std::string& name, const std::string& text, Words flags = {"-Iinc"}) {
    std::string p = tmp_ + "/src/" + name;
    write_file(p, text);
    return TU{p, tmp_, std::move(flags), {}};
  }
  std::vector<Words> compiles() const {
    std::vector<Words> out;
    for (const auto& c : calls_)
      if (c[0] == "clang++" && c[1] != "--version") out.push_back(c);
    return out;
  }
  std::string root() const { return tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()); }

  // Has to stand before tmp_, which is initialised from it.
  testutil::TempDir dir_{"qv-archive-test-"};
  std::string tmp_ = dir_.str();
  std::optional<EnvGuard> tmpdir_;
  std::string headers_;
  std::vector<Words> calls_;
  std::shared_ptr<const testutil::FakeRunner> runner_;  // what the builds run through
};

}  // namespace

TEST(ArchiveFlags, ObjFlags) {
  EXPECT_EQ(build::detail::obj_flags({"-Ia", "-DX"}), (Words{"-Ia", "-DX", "-std=c++20", "-O2"}));
  // A -std given by the unit stays where it is and no second one is added; -O2 goes last either
  // way.
  EXPECT_EQ(build::detail::obj_flags({"-std=c++17", "-Ia"}), (Words{"-std=c++17", "-Ia", "-O2"}));
  EXPECT_EQ(build::detail::obj_flags({}), (Words{"-std=c++20", "-O2"}));
}

TEST_F(ArchiveTest, NothingToLink) {
  TU target = unit("t.cpp", "int main(){}");
  // Three ways to end up without members follow: no units, the target alone, and a unit that fails
  // to compile.
  EXPECT_EQ(build::project_archive(*runner_, {}, target.file), std::nullopt);
  EXPECT_EQ(build::project_archive(*runner_, {target}, target.file), std::nullopt);
  EXPECT_EQ(build::project_archive(*runner_, {unit("bad.cpp", "x")}, target.file), std::nullopt);
  EXPECT_FALSE(fs::exists(root() + "/quorvane-archive"));
}

TEST_F(ArchiveTest, BuildsMembersAndReusesEverything) {
  TU target = unit("t.cpp", "int main(){}");
  TU a = unit("a.cpp", "int f(){return 1;}");
  TU b = unit("b.cpp", "int g(){return 2;}", {"-std=c++17"});
  auto path = build::project_archive(*runner_, {a, target, b}, target.file);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->rfind(root() + "/quorvane-archive/", 0), 0u);
  EXPECT_EQ(path->substr(path->size() - 2), ".a");
  auto cc = compiles();
  ASSERT_EQ(cc.size(), 2u);
  // The object is first written under a temporary name, with the dependency file beside it under
  // the same name plus .d.
  std::string tmp_obj = value_after(cc[0], "-o");
  EXPECT_EQ(cc[0], (Words{"clang++", "-Iinc", "-std=c++20", "-O2", "-MD", "-MF", tmp_obj + ".d", "-c", a.file,
                          "-o", tmp_obj}));
  EXPECT_EQ(Words(cc[1].begin() + 1, cc[1].begin() + 3), (Words{"-std=c++17", "-O2"}));
  const Words& ar = calls_.back();
  // Three fixed words, the output and two members; the target is not among them.
  ASSERT_EQ(ar.size(), 6u);
  // Thin: the archive names the shared objects, so the cache grows with the project, not its square.
  EXPECT_EQ(Words(ar.begin(), ar.begin() + 3), (Words{"ar", "--thin", "rcs"}));
  EXPECT_LT(ar[4], ar[5]);  // members sorted
  EXPECT_EQ(util::read_bytes(ar[4]).rfind("object of ", 0), 0u);
  // Nothing of the temporaries is left in the caches.
  for (const auto& e : fs::directory_iterator(root() + "/quorvane-obj"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

  calls_.clear();
  // The target is given as a relative path next, so the working directory has to be the folder
  // that path starts from; it is put back right after.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_);
  // The same target spelled differently is still left out; nothing runs at all.
  EXPECT_EQ(build::project_archive(*runner_, {a, target, b}, "src/../src/./t.cpp"), path);
  fs::current_path(cwd);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ArchiveTest, SameBytesAndFlagsShareOneObject) {
  TU a = unit("a.cpp", "int f(){return 1;}");
  TU a2 = unit("a2.cpp", "int f(){return 1;}");
  auto path = build::project_archive(*runner_, {a, a2}, tmp_ + "/src/t.cpp");
  ASSERT_TRUE(path);
  const Words& ar = calls_.back();
  ASSERT_EQ(ar.size(), 6u);
  // Both units lead to one object path, so the key rests on text and flags and not on the file's
  // name, and the archive lists that path twice.
  EXPECT_EQ(ar[4], ar[5]);
  EXPECT_EQ(compiles().size(), 1u);
}

TEST_F(ArchiveTest, FailedUnitIsLeftOutAndRetried) {
  TU a = unit("a.cpp", "int f(){return 1;}");
  TU bad = unit("bad.cpp", "int g(");
  auto partial = build::project_archive(*runner_, {a, bad}, "/elsewhere.cpp");
  ASSERT_TRUE(partial);
  EXPECT_EQ(calls_.back().size(), 5u);  // ar --thin rcs tmp one-member
  calls_.clear();
  auto again = build::project_archive(*runner_, {a, bad}, "/elsewhere.cpp");
  // The archive's path follows from the members that compiled, so the failed unit leaves no trace
  // in it.
  EXPECT_EQ(again, partial);
  EXPECT_EQ(compiles().size(), 1u);  // only the failing unit is compiled again
  auto full = build::project_archive(*runner_, {a}, "/elsewhere.cpp");
  EXPECT_EQ(full, partial);  // the same member set
}

TEST_F(ArchiveTest, EditsChangeTheArchive) {
  std::string header = tmp_ + "/src/h.h";
  write_file(header, "#define V 1\n");
  headers_ = header;
  TU target = unit("t.cpp", "int main(){}");
  TU a = unit("a.cpp", "#include \"h.h\"\nint f(){return V;}");
  auto first = build::project_archive(*runner_, {a, target}, target.file);
  ASSERT_TRUE(first);
  unit("t.cpp", "int main(){return 1;}");
  EXPECT_EQ(build::project_archive(*runner_, {a, target}, target.file), first);  // the target is no member
  // The bytes of a.cpp stay the same here; it is the header named in the dependency file that
  // shows the object is out of date.
  write_file(header, "#define V 2\n");
  calls_.clear();
  auto edited = build::project_archive(*runner_, {a, target}, target.file);
  ASSERT_TRUE(edited);
  EXPECT_NE(edited, first);  // a header of a member changed: new object, new archive
  EXPECT_EQ(compiles().size(), 1u);
  unit("a.cpp", "#include \"h.h\"\nint f(){return V + 1;}");
  EXPECT_NE(build::project_archive(*runner_, {a, target}, target.file), edited);
}

TEST_F(ArchiveTest, ArchiverFailureGivesNothing) {
  TU a = unit("a.cpp", "int f(){return 1;}");
  runner_ = testutil::shared_fake([](const Words& cmd, const RunOptions&) {
    if (cmd[1] == "--version") return RunResult{"clang 14", "", 0, false};
    if (cmd[0] == "ar") {
      // Leaves a half-made output behind, which must be gone from the archive folder after the
      // failure.
      write_file(cmd[3], "partial");
      return RunResult{"", "ar: out of space", 1, false};
    }
    write_file(value_after(cmd, "-o"), "obj");
    write_file(value_after(cmd, "-MF"), "x.o: a.cpp\n");
    return RunResult{};
  });
  EXPECT_EQ(build::project_archive(*runner_, {a}, "/t.cpp"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(root() + "/quorvane-archive"));
}

// Two threads asking for one object: one compiles it, the other waits and takes the same entry.
TEST_F(ArchiveTest, OneBuilderPerObject) {
  TU a = unit("a.cpp", "int f(){return 1;}");
  std::atomic<int> compiles{0};
  runner_ = testutil::shared_fake([&](const Words& cmd, const RunOptions&) {
    if (cmd[1] == "--version") return RunResult{"clang 14", "", 0, false};
    ++compiles;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both threads miss the cache first
    write_file(value_after(cmd, "-o"), "obj");
    write_file(value_after(cmd, "-MF"), "x.o: " + a.file + "\n");
    return RunResult{};
  });
  // Asked before the threads start, so the compiler's identity is already known when they run.
  build::compiler_identity(*runner_, "clang++");
  const Words flags = build::detail::obj_flags(a.flags);
  std::optional<std::string> first, second;
  std::thread t1([&] { first = build::detail::compile_object(*runner_, a.file, flags); });
  std::thread t2([&] { second = build::detail::compile_object(*runner_, a.file, flags); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  // Without the waiting, the sleep would let both threads start a compile and the count would be
  // 2.
  EXPECT_EQ(compiles.load(), 1);
}

// A deferred archive is made at the first link that meets it, once, and a link without members gets none.
TEST_F(ArchiveTest, DeferredUntilALinkNeedsIt) {
  TU target = unit("t.cpp", "int main(){}");
  TU a = unit("a.cpp", "int f(){return 1;}");
  using Units = std::vector<TU>;
  // The returned word takes the place of an archive in a link command. The runner and the unit
  // list are handed over as shared pointers, since the work is done later, when a link resolves
  // the word.
  std::string stand_in =
      build::deferred_project_archive(runner_, std::make_shared<const Units>(Units{a, target}), target.file);
  std::string alone =
      build::deferred_project_archive(runner_, std::make_shared<const Units>(Units{target}), target.file);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(root() + "/quorvane-archive"));

  Words linked = build::resolve_link_inputs({"lib.a", stand_in, alone});
  // Three words go in and two come out: lib.a passes unchanged, stand_in becomes a real path, and
  // alone drops out because the target is its one unit.
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0], "lib.a");
  EXPECT_EQ(linked[1].rfind(root() + "/quorvane-archive/", 0), 0u);
  calls_.clear();
  EXPECT_EQ(build::resolve_link_inputs({stand_in}), Words{linked[1]});
  EXPECT_TRUE(calls_.empty());  // kept from the first link
}
