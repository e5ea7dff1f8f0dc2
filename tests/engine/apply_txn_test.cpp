// Anchored, atomic, undoable writes of the user's source files.
#include "engine/apply_txn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "engine/apply_txn_internal.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"

using namespace quorvane;
using namespace quorvane::engine;
namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

namespace {

const char* STALE = " changed since it was verified \u2014 refusing to apply a stale patch";

class ApplyTxn : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    fs::current_path(dir);  // relative paths such as "./src/a.cpp" as the loop passes them
  }
  void TearDown() override { fs::current_path(old_cwd); }
  static std::set<std::string> names(const fs::path& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ApplyError& e) {
      return e.what();
    }
    return "<no ApplyError>";
  }
  testutil::TempDir tmp{"qv-txn-"};
  fs::path dir = tmp.path();
  fs::path old_cwd;
};

TEST_F(ApplyTxn, WriteReplacesExactlyAndLeavesNoTemporary) {
  write_file("src/a.cpp", "int f();\n");
  ApplyTransaction txn;
  txn.write("src/a.cpp", "int g();\r\n",
            std::nullopt);  // no anchor: no comparison; bytes as given on an LF file
  EXPECT_EQ(read_file("src/a.cpp"), "int g();\r\n");
  EXPECT_EQ(names("src"), std::set<std::string>{"a.cpp"});
  txn.commit();
  EXPECT_TRUE(txn.rollback().restored.empty());
  EXPECT_EQ(read_file("src/a.cpp"), "int g();\r\n");
}

TEST_F(ApplyTxn, StaleAnchorsAreRefused) {
  struct Case {
    const char* on_disk;
    const char* expected;
  } cases[] = {
      {"int f();\n", ""},                        // an empty anchor is present and differs
      {"int f();\n", "int f();"},                // trailing newline
      {"int f();\n", "int g();\n"},              // content
      {"\xEF\xBB\xBFint f();\n", "int f();\n"},  // byte-order mark
  };
  for (const auto& c : cases) {
    write_file("./src/a.cpp", c.on_disk);
    ApplyTransaction txn(Backup::yes);
    EXPECT_EQ(message_of([&] { txn.write(".//src/./a.cpp", "new", std::string(c.expected)); }),
              std::string(".//src/./a.cpp") + STALE);
    EXPECT_EQ(read_file("src/a.cpp"), c.on_disk);
    EXPECT_FALSE(fs::exists("src/a.cpp.bak"));
    EXPECT_TRUE(txn.rollback().restored.empty());  // no snapshot was taken
  }
}

TEST_F(ApplyTxn, MissingTargetCannotBeRead) {
  ApplyTransaction txn;
  std::string msg = message_of([&] { txn.write("nope/a.cpp", "x", std::string("")); });
  EXPECT_EQ(msg, "cannot read nope/a.cpp: No such file or directory");
  EXPECT_FALSE(fs::exists("nope"));
  EXPECT_TRUE(txn.rollback().restored.empty());
  try {
    txn.write("nope/a.cpp", "x");
  } catch (const ApplyError& e) {
    EXPECT_TRUE(e.cause() != nullptr);
  }
}

TEST_F(ApplyTxn, RepeatedWritesKeepFirstSnapshotAndNormalizedKey) {
  write_file("src/a.cpp", "v0\n");
  ApplyTransaction txn;
  txn.write("./src/a.cpp", "v1\n", std::string("v0\n"));
  txn.write("src//a.cpp", "v2\n", std::string("v1\n"));  // anchored on the text this transaction wrote
  // A third write whose anchor fails is refused, and the first snapshot stays.
  EXPECT_EQ(message_of([&] { txn.write("src/a.cpp", "v3\n", std::string("v0\n")); }),
            std::string("src/a.cpp") + STALE);
  EXPECT_EQ(read_file("src/a.cpp"), "v2\n");
  RollbackResult r = txn.rollback();
  EXPECT_EQ(r.restored, std::vector<std::string>{"src/a.cpp"});
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(read_file("src/a.cpp"), "v0\n");
  EXPECT_TRUE(txn.rollback().restored.empty());
  txn.commit();
}

TEST_F(ApplyTxn, CrLfFileRoundTripsThroughWriteAndRollback) {
  const std::string raw = "int f() {\r\n  return 1;\r\n}\r\n";
  write_file("w.cpp", raw);
  // The loop hands normalised text: the sensor's source and the variant's source_after.
  const std::string seen = util::read_text("w.cpp");
  ASSERT_EQ(seen, "int f() {\n  return 1;\n}\n");
  ApplyTransaction txn;
  txn.write("w.cpp", "int f() {\n  return 2;\n}\n", seen);
  EXPECT_EQ(read_file("w.cpp"), "int f() {\r\n  return 2;\r\n}\r\n");
  // The next round reads the rewritten file again, normalised, and anchors on it.
  txn.write("w.cpp", "int f() {\n  return 3;\n}\n", util::read_text("w.cpp"));
  EXPECT_EQ(read_file("w.cpp"), "int f() {\r\n  return 3;\r\n}\r\n");
  EXPECT_EQ(txn.rollback().restored, std::vector<std::string>{"w.cpp"});
  EXPECT_EQ(read_file("w.cpp"), raw);
}

TEST_F(ApplyTxn, NewlineStyle) {
  using detail::newline_style;
  EXPECT_EQ(newline_style(""), "\n");
  EXPECT_EQ(newline_style("a\nb\n"), "\n");
  EXPECT_EQ(newline_style("a\r\nb\r\n"), "\r\n");
  EXPECT_EQ(newline_style("a\rb\r"), "\r");
  EXPECT_EQ(newline_style("a\r\nb\r\nc\n"), "\r\n");  // mixed: the style most lines use
  EXPECT_EQ(detail::with_newlines("a\nb\r\nc", "\r\n"), "a\r\nb\r\nc");
  EXPECT_EQ(detail::with_newlines("a\nb", "\r"), "a\rb");
}

TEST_F(ApplyTxn, BackupOnFirstWriteOnly) {
  write_file("main.cpp", "orig");
  write_file("Makefile", "all:");
  write_file("main.cpp.bak", "older backup");
  ApplyTransaction txn(Backup::yes);
  txn.write("main.cpp", "one", std::string("orig"));
  txn.write("main.cpp", "two", std::string("one"));
  txn.write("Makefile", "all: x");
  EXPECT_EQ(read_file("main.cpp.bak"), "orig");
  EXPECT_EQ(read_file("Makefile.bak"), "all:");
  txn.rollback();
  EXPECT_EQ(read_file("main.cpp.bak"), "orig");
  // A write after rollback is a first write again: a fresh backup of the file at that moment.
  write_file("main.cpp", "edited");
  txn.write("main.cpp", "three");
  EXPECT_EQ(read_file("main.cpp.bak"), "edited");
  txn.commit();
  EXPECT_TRUE(fs::exists("Makefile.bak"));

  ApplyTransaction plain;
  write_file("b.cpp", "b");
  plain.write("b.cpp", "c");
  EXPECT_FALSE(fs::exists("b.cpp.bak"));
}

TEST_F(ApplyTxn, ALinkPlantedAtTheBackupNameIsReplacedNotFollowed) {
  write_file("victim", "keep me");
  write_file("main.cpp", "orig");
  fs::create_symlink("victim", "main.cpp.bak");
  ApplyTransaction txn(Backup::yes);
  txn.write("main.cpp", "new", std::string("orig"));
  EXPECT_EQ(read_file("victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink("main.cpp.bak"));
  EXPECT_EQ(read_file("main.cpp.bak"), "orig");
}

TEST_F(ApplyTxn, KeepsModeAndWritesThroughSymlink) {
  write_file("real/t.cpp", "old\n");
  ASSERT_EQ(::chmod("real/t.cpp", 0750), 0);
  fs::create_directories("src");
  fs::create_symlink("../real/t.cpp", "src/t.cpp");
  ApplyTransaction txn;
  txn.write("src/t.cpp", "new\n", std::string("old\n"));
  EXPECT_TRUE(fs::is_symlink("src/t.cpp"));
  EXPECT_EQ(read_file("real/t.cpp"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat("real/t.cpp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(txn.rollback().restored, std::vector<std::string>{"src/t.cpp"});
  EXPECT_TRUE(fs::is_symlink("src/t.cpp"));
  EXPECT_EQ(read_file("real/t.cpp"), "old\n");
  ASSERT_EQ(::stat("real/t.cpp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(names("real"), std::set<std::string>{"t.cpp"});
}

TEST_F(ApplyTxn, RollbackRenamesRatherThanTruncates) {
  write_file("a.cpp", "orig");
  ApplyTransaction txn;
  txn.write("a.cpp", "new");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat("a.cpp", &before), 0);
  txn.rollback();
  ASSERT_EQ(::stat("a.cpp", &after), 0);
  EXPECT_NE(before.st_ino,
            after.st_ino);  // a new file renamed into place: a reader never sees it half-written
  EXPECT_EQ(read_file("a.cpp"), "orig");
}

TEST_F(ApplyTxn, FailedWriteKeepsTargetAndSnapshot) {
  write_file("a.cpp", "orig");
  ApplyTransaction txn;
  // The temporary's name is taken by a directory: the write fails even for root.
  fs::create_directory(util::unique_tmp("a.cpp", "quorvane-tmp"));
  std::string msg = message_of([&] { txn.write("a.cpp", "new", std::string("orig")); });
  EXPECT_EQ(msg.rfind("cannot write a.cpp: ", 0), 0u) << msg;
  EXPECT_EQ(read_file("a.cpp"), "orig");
  fs::remove(util::unique_tmp("a.cpp", "quorvane-tmp"));
  RollbackResult r = txn.rollback();
  EXPECT_EQ(r.restored, std::vector<std::string>{"a.cpp"});
  EXPECT_EQ(read_file("a.cpp"), "orig");
}

TEST_F(ApplyTxn, FullDiskLeavesTargetWhole) {
  write_file("a.cpp", "orig");
  ApplyTransaction txn;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string msg = message_of([&] { txn.write("a.cpp", std::string(50000, 'x'), std::string("orig")); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(msg.rfind("cannot write a.cpp: ", 0), 0u) << msg;
  EXPECT_EQ(read_file("a.cpp"), "orig");
  EXPECT_EQ(names("."), std::set<std::string>{"a.cpp"});
}

TEST_F(ApplyTxn, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  write_file("ro/a.cpp", "orig");
  fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec);
  ApplyTransaction txn;
  std::string msg = message_of([&] { txn.write("ro/a.cpp", "new", std::string("orig")); });
  EXPECT_EQ(msg.rfind("cannot write ro/a.cpp: ", 0), 0u) << msg;
  EXPECT_EQ(txn.rollback().restored, std::vector<std::string>{"ro/a.cpp"});
  fs::permissions("ro", fs::perms::owner_all);
  EXPECT_EQ(read_file("ro/a.cpp"), "orig");
}

TEST_F(ApplyTxn, FileChangedBeforeRenameIsRefusedAndKept) {
  write_file("a.cpp", "orig");
  ApplyTransaction txn(Backup::no, [](const std::string& p) { write_file(p, "edited by the user"); });
  EXPECT_EQ(message_of([&] { txn.write("a.cpp", "new", std::string("orig")); }),
            std::string("a.cpp") + STALE);
  EXPECT_EQ(read_file("a.cpp"), "edited by the user");
  EXPECT_EQ(names("."), std::set<std::string>{"a.cpp"});
  // No snapshot stays to put "orig" over the user's edit.
  RollbackResult r = txn.rollback();
  EXPECT_TRUE(r.restored.empty());
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(read_file("a.cpp"), "edited by the user");
}

TEST_F(ApplyTxn, RollbackReportsWhatItCouldNotRestore) {
  write_file("a.cpp", "a0");
  write_file("b.cpp", "b0");
  write_file("c.cpp", "c0");
  write_file("d/d.cpp", "d0");
  ApplyTransaction txn;
  txn.write("c.cpp", "c1");
  txn.write("a.cpp", "a1");
  txn.write("b.cpp", "b1");
  txn.write("d/d.cpp", "d1");
  write_file("a.cpp", "edited after the write");  // someone else's change is not overwritten
  fs::remove_all("d");
  write_file("d", "now a file");  // the parent became a regular file: cannot be restored
  fs::remove("b.cpp");            // a vanished file is created again
  RollbackResult r = txn.rollback();
  EXPECT_EQ(r.restored, (std::vector<std::string>{"c.cpp", "b.cpp"}));
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].path, "a.cpp");
  EXPECT_EQ(r.failed[1].path, "d/d.cpp");
  EXPECT_FALSE(r.failed[1].error.empty());
  EXPECT_EQ(read_file("a.cpp"), "edited after the write");
  EXPECT_EQ(read_file("b.cpp"), "b0");
  EXPECT_EQ(read_file("c.cpp"), "c0");
  EXPECT_TRUE(txn.rollback().restored.empty());  // emptied all the same
}

TEST_F(ApplyTxn, ParallelWritersOfDifferentFiles) {
  constexpr int N = 8;
  for (int i = 0; i < N; ++i)
    write_file("f" + std::to_string(i) + ".cpp", "orig " + std::to_string(i) + "\n");
  ApplyTransaction txn;
  std::vector<std::thread> ts;
  for (int i = 0; i < N; ++i)
    ts.emplace_back([&, i] {
      std::string p = "f" + std::to_string(i) + ".cpp";
      std::string before = "orig " + std::to_string(i) + "\n";
      for (int k = 0; k < 2; ++k) {
        std::string next = "v" + std::to_string(k) + " " + std::to_string(i) + "\n";
        txn.write(p, next, before);
        before = next;
      }
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(read_file("f" + std::to_string(i) + ".cpp"), "v1 " + std::to_string(i) + "\n");
  RollbackResult r = txn.rollback();
  EXPECT_EQ(r.restored.size(), static_cast<std::size_t>(N));
  EXPECT_TRUE(r.failed.empty());
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(read_file("f" + std::to_string(i) + ".cpp"), "orig " + std::to_string(i) + "\n");
  EXPECT_EQ(names(".").size(), static_cast<std::size_t>(N));
}

}  // namespace

namespace {

TEST_F(ApplyTxn, UnchangedLinesKeepTheirBytes) {
  struct Case {
    const char* what;
    std::string raw;       // the file on disk
    std::string new_text;  // what the loop hands over: universal newlines
    std::string want;
  } cases[] = {
      // A lone CR inside an LF file is a character of a raw string, not a line break to rewrite.
      {"lone CR in an LF file", "auto s = R\"(a\rb)\";\nint y = 1;\n", "auto s = R\"(a\nb)\";\nint y = 2;\n",
       "auto s = R\"(a\rb)\";\nint y = 2;\n"},
      // Mixed endings: unchanged lines as they were, the changed and the added line in the dominant CR LF.
      {"mixed endings", "a\r\nb\nc\r\nd\r\n", "A\nb\nc\nnew\nd\n", "A\r\nb\nc\r\nnew\r\nd\r\n"},
      {"last line without a break", "x\r\ny\r\nz", "x\ny\nZ", "x\r\ny\r\nZ"},
      {"a break added to the last line", "x\ny", "x\ny\nw\n", "x\ny\nw\n"},
  };
  for (const Case& c : cases) {
    write_file("m.cpp", c.raw);
    ApplyTransaction txn;
    txn.write("m.cpp", c.new_text, util::universal_newlines(c.raw));  // the stale check still normalises
    EXPECT_EQ(read_file("m.cpp"), c.want) << c.what;
    txn.rollback();
    EXPECT_EQ(read_file("m.cpp"), c.raw) << c.what;
  }
}

TEST_F(ApplyTxn, OneFileUnderTwoNamesIsOneSnapshot) {
  write_file("real/t.cpp", "v0\n");
  fs::create_symlink("real/t.cpp", "link.cpp");
  ApplyTransaction txn;
  txn.write("link.cpp", "v1\n", std::string("v0\n"));
  txn.write("./real/t.cpp", "v2\n", std::string("v1\n"));
  txn.write("real/../link.cpp", "v3\n", std::string("v2\n"));
  EXPECT_EQ(read_file("real/t.cpp"), "v3\n");
  RollbackResult r = txn.rollback();
  EXPECT_EQ(r.restored, std::vector<std::string>{"link.cpp"});  // reported under the first name written
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(read_file("real/t.cpp"), "v0\n");
  EXPECT_TRUE(fs::is_symlink("link.cpp"));
}

TEST_F(ApplyTxn, FirstWriteIntoADirectoryRemovesOrphanedTemporaries) {
  write_file("src/a.cpp", "v0\n");
  write_file("other/b.cpp", "b\n");
  pid_t dead = ::fork();  // a pid whose process is gone
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string orphan = "src/a.cpp." + std::to_string(dead) + ".77.quorvane-tmp";
  const std::string ours = "src/a.cpp." + std::to_string(::getpid()) + ".78.quorvane-tmp";
  const std::string foreign = "src/a.cpp." + std::to_string(dead) + ".79.tmp";  // not this program's
  const std::string elsewhere = "other/b.cpp." + std::to_string(dead) + ".80.quorvane-tmp";
  for (const auto& p : {orphan, ours, foreign, elsewhere}) write_file(p, "half a source");

  ApplyTransaction txn;
  txn.write("src/a.cpp", "v1\n", std::string("v0\n"));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(ours));  // a live process's, this one's included: maybe still being written
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(elsewhere));  // a directory this transaction does not write
  EXPECT_EQ(read_file("src/a.cpp"), "v1\n");
  txn.commit();

  // The next transaction looks again.
  write_file(orphan, "left by another kill");
  ApplyTransaction next;
  next.write("src/a.cpp", "v2\n", std::string("v1\n"));
  EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace

namespace {

// Runs `body` in a child that has become the unprivileged user "nobody": root may write anything, so only an
// ordinary user sees what the permission checks are for. The child's exit code is the number of mismatches.
int as_nobody(const std::function<int()>& body) {
  return testutil::run_in_child([&] {
           if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
           return body();
         })
      .exit_code;
}

}  // namespace

TEST_F(ApplyTxn, ATargetThatCannotBeWrittenOrIsAnotherUsersIsRefusedAndKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
  fs::permissions(dir, fs::perms::all);  // the other user must reach the folders below
  fs::create_directories("open");
  fs::create_directories("shut");
  fs::permissions("open", fs::perms::all);
  fs::permissions("shut", static_cast<fs::perms>(0755));
  write_file("open/own.cpp", "orig");
  write_file("open/theirs.cpp", "orig");
  write_file("open/ro.cpp", "orig");
  write_file("shut/mine.cpp", "orig");
  ASSERT_EQ(::chown("open/own.cpp", 65534, 65534), 0);
  ASSERT_EQ(::chown("shut/mine.cpp", 65534, 65534), 0);
  fs::permissions("open/theirs.cpp", static_cast<fs::perms>(0666));
  fs::permissions("open/ro.cpp", static_cast<fs::perms>(0644));
  fs::permissions("shut/mine.cpp", static_cast<fs::perms>(0666));
  struct Case {
    std::string path, why;
  } cases[] = {
      {"open/own.cpp", ""},
      {"open/ro.cpp", "cannot write open/ro.cpp: Permission denied"},
      {"shut/mine.cpp", "cannot write shut/mine.cpp: Permission denied"},
      {"open/theirs.cpp",
       "cannot write open/theirs.cpp: it belongs to another user, and writing it would make it yours"},
      {"open/gone.cpp", "cannot write open/gone.cpp: No such file or directory"},
  };
  EXPECT_EQ(as_nobody([&] {
              int wrong = 0;
              for (const auto& c : cases) {
                const std::string why = ApplyTransaction::cannot_write(c.path).value_or("");
                if (why != c.why) {
                  std::fprintf(stderr, "%s: %s\n", c.path.c_str(), why.c_str());
                  ++wrong;
                }
                if (c.why.empty() || c.path == "open/gone.cpp") continue;
                ApplyTransaction txn;  // the write itself refuses for the same reason
                if (message_of([&] { txn.write(c.path, "new"); }) != c.why) ++wrong;
              }
              return wrong;
            }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat("open/theirs.cpp", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // still root's, and as it was
  EXPECT_EQ(read_file("open/theirs.cpp"), "orig");
  EXPECT_EQ(read_file("shut/mine.cpp"), "orig");
}
