// Write-temp-then-rename: content, mode bits, symlinks, and no temporary left behind on any failure.
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"

using namespace quorvane;
using namespace quorvane::util;
namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

namespace {

// Gives every test an empty directory of its own, so a test can list it afterwards and see any
// temporary that was left.
class AtomicFile : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;  // a test may have taken the write bit away; the directory must still go
    // TearDown runs before the members are destroyed, so tmp can still empty the directory. The
    // error goes to ec instead of being thrown.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Lists the bare names in one folder, hidden ones included, without going into subfolders.
  std::set<std::string> names(const fs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  testutil::TempDir tmp{"qv-atomic-"};
  // Must stay declared after tmp, since members are initialised in that order.
  fs::path dir = tmp.path();
};

TEST_F(AtomicFile, WritesExactBytesAndLeavesOnlyTheTarget) {
  fs::path f = dir / "a.txt";
  // The length is given because the text holds a NUL: x, CR, LF, y, NUL and z make 6 bytes, and
  // without the count the string would end after y.
  atomic_write(f, std::string("x\r\ny\0z", 6));
  EXPECT_EQ(read_file(f), std::string("x\r\ny\0z", 6));
  write_file(f, "old");
  atomic_write(f, "new");
  EXPECT_EQ(read_file(f), "new");
  EXPECT_EQ(names(dir), std::set<std::string>{"a.txt"});
}

TEST_F(AtomicFile, KeepsModeBits) {
  fs::path f = dir / "run.sh";
  write_file(f, "old");
  // An odd mode on purpose: a new file under the usual umask 022 would get 0644, so 0751 can only
  // come from the old file.
  ASSERT_EQ(::chmod(f.c_str(), 0751), 0);
  atomic_write(f, "new");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(AtomicFile, WritesThroughSymlinksAndKeepsThem) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  write_file(dir / "real" / "t.cpp", "old");
  fs::create_symlink("../real/t.cpp", dir / "links" / "hop");  // relative, resolved from the link's directory
  fs::create_symlink(dir / "links" / "hop", dir / "entry");    // a chain of two
  // The way goes from entry to links/hop to real/t.cpp. The path returned is that of the file
  // written, not the name passed in.
  fs::path written = atomic_write(dir / "entry", "new");
  EXPECT_TRUE(fs::is_symlink(dir / "entry"));
  EXPECT_TRUE(fs::is_symlink(dir / "links" / "hop"));
  EXPECT_EQ(read_file(dir / "real" / "t.cpp"), "new");
  // Both sides are made canonical because the returned path may still be spelled with "..".
  EXPECT_EQ(fs::canonical(written), fs::canonical(dir / "real" / "t.cpp"));
  // The temporary lay beside the real file, and is gone.
  EXPECT_EQ(names(dir / "real"), std::set<std::string>{"t.cpp"});
  EXPECT_EQ(names(dir / "links"), std::set<std::string>{"hop"});
}

TEST_F(AtomicFile, WithoutFollowingALinkAtTheNameIsReplacedAndItsTargetKept) {
  write_file(dir / "victim", "keep");
  fs::create_directories(dir / "victim-dir");
  fs::create_symlink(dir / "victim", dir / "to-file");
  fs::create_symlink(dir / "victim-dir", dir / "to-dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A link to itself, which could not be opened by following it.
  fs::create_symlink(dir / "loop", dir / "loop");
  const AtomicWriteOptions own{.follow = FollowLinks::no};
  for (const char* name : {"to-file", "to-dir", "dangling", "loop"}) {
    // With no link followed, the path returned is the very name given.
    EXPECT_EQ(atomic_write(dir / name, "new", own), dir / name) << name;
    EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(read_file(dir / name), "new") << name;
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_empty(dir / "victim-dir"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(AtomicFile, ADirectoryOrAFifoAtTheNameIsRefusedNamingIt) {
  fs::create_directories(dir / "d");
  // Opening a FIFO for writing normally waits for a reader, so a write that did not refuse it
  // first could hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {{"d", "Is a directory"}, {"fifo", "not a regular file"}};
  for (const auto& c : cases) {
    for (FollowLinks follow : {FollowLinks::yes, FollowLinks::no}) {
      try {
        atomic_write(dir / c.name, "x", {.follow = follow});
        // Reached only when the write did not throw.
        ADD_FAILURE() << c.name;
      } catch (const OSError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find((dir / c.name).string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.why), std::string::npos) << what;
      }
    }
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{"d", "fifo"}));
}

// The default options follow links, and a and b point at each other, so there is no file to arrive
// at.
TEST_F(AtomicFile, LinkLoopIsAnError) {
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  EXPECT_THROW(atomic_write(dir / "a", "x"), OSError);
}

TEST_F(AtomicFile, FailuresLeaveTargetAndNoTemporary) {
  // Each case is a fault that root cannot override.
  fs::path f = dir / "keep.txt";
  write_file(f, "original");
  write_file(dir / "plain", "");

  EXPECT_THROW(atomic_write(dir / "plain" / "x.txt", "new"), OSError);  // parent is a regular file
  EXPECT_THROW(atomic_write(dir, "new"), OSError);                      // target is a directory

  AtomicWriteOptions hook;
  // Throws when the temporary exists but has not yet taken the target's name. The hook's own
  // exception must come out unchanged, and the temporary must still be removed.
  hook.before_rename = [](const std::string& tmp) {
    EXPECT_TRUE(fs::exists(tmp));
    throw ValueError("injected");
  };
  EXPECT_THROW(atomic_write(f, "new", hook), ValueError);

  EXPECT_EQ(read_file(f), "original");
  EXPECT_EQ(names(dir), (std::set<std::string>{"keep.txt", "plain"}));
}

TEST_F(AtomicFile, OccupiedTemporaryNameIsNotRemoved) {
  fs::path f = dir / "keep.txt";
  write_file(f, "original");
  // A directory where the temporary would go: opening it fails, and it is not ours to remove.
  fs::path tmp = unique_tmp(f.string(), "tmp");
  // The test rests on atomic_write picking this same name for its temporary; with another name the
  // write would succeed and the expected throw would be missing.
  fs::create_directory(tmp);
  write_file(tmp / "inside", "data");
  EXPECT_THROW(atomic_write(f, "new"), OSError);
  EXPECT_EQ(read_file(f), "original");
  EXPECT_EQ(read_file(tmp / "inside"), "data");
}

TEST_F(AtomicFile, FullDiskLeavesTargetWhole) {
  // A file-size limit makes write() fail with EFBIG, as a full disk fails with ENOSPC, even for root.
  fs::path f = dir / "big.txt";
  write_file(f, "original");
  // The limit holds for the whole process, so the old one is kept and put back before anything is
  // checked.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; once it is ignored, write() returns the error
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, which lets the test raise it again without privileges. Of the
  // 100000 bytes at most 4096 fit, so the write breaks off partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    atomic_write(f, std::string(100000, 'x'));
  } catch (const OSError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file(f), "original");
  EXPECT_EQ(names(dir), std::set<std::string>{"big.txt"});
}

TEST_F(AtomicFile, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  fs::path f = dir / "keep.txt";
  write_file(f, "original");
  // The file itself could still be written in place, but no new name can be made beside it, so the
  // temporary cannot be created.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(atomic_write(f, "new"), OSError);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(read_file(f), "original");
  EXPECT_EQ(names(dir), std::set<std::string>{"keep.txt"});
}

TEST_F(AtomicFile, ConcurrentWritersNeverMixContent) {
  fs::path f = dir / "shared.txt";
  write_file(f, "start");
  std::vector<std::string> texts;
  // Each text is one letter repeated, a to h, so a file mixed from two writers would equal none of
  // them.
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(20000, static_cast<char>('a' + i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) atomic_write(f, texts[static_cast<std::size_t>(i)]);
    });
  for (auto& t : ts) t.join();
  std::string got = read_file(f);
  // Any writer may come last, but its text must be there whole, and "start" must be gone.
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end());
  EXPECT_EQ(names(dir), std::set<std::string>{"shared.txt"});
}

TEST_F(AtomicFile, AppendLineNeverJoinsACutLine) {
  fs::path f = dir / "rows.jsonl";
  append_line(f, "{\"a\": 1}\n");  // created
  // Leaves a row without its line feed, as a writer stopped halfway would.
  write_file(f, read_file(f) + "{\"cut");
  append_line(f, "{\"b\": 2}\n");
  // The cut row stays as it is and gets a line feed before the new row, so only that one row is
  // lost to a reader.
  EXPECT_EQ(read_file(f), "{\"a\": 1}\n{\"cut\n{\"b\": 2}\n");
  // A device has no last byte to look at, and appending to it must work all the same.
  EXPECT_NO_THROW(append_line("/dev/null", "x\n"));
  write_file(dir / "plain", "");
  EXPECT_THROW(append_line(dir / "plain" / "x", "x\n"), OSError);
  EXPECT_THROW(append_line(dir / "missing" / "x", "x\n"), OSError);  // the directory is never created
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(AtomicFile, CreateNeverReplacesAnything) {
  fs::path f = dir / "new.toml";
  EXPECT_TRUE(atomic_create(f, "first"));
  // A taken name is an ordinary answer, false, while a missing directory further down is an error
  // and throws.
  EXPECT_FALSE(atomic_create(f, "second"));
  EXPECT_EQ(read_file(f), "first");
  fs::create_symlink(dir / "nowhere", dir / "dangling");  // a dangling link is something too
  EXPECT_FALSE(atomic_create(dir / "dangling", "x"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_THROW(atomic_create(dir / "missing" / "x", "x"), OSError);
  EXPECT_EQ(names(dir), (std::set<std::string>{"new.toml", "dangling"}));
}

TEST_F(AtomicFile, CacheEntriesArePublishedWhole) {
  fs::path src = dir / "prog";
  write_file(src, "binary");
  ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
  publish_copy(src, (dir / "entry").string());
  EXPECT_EQ(read_file(dir / "entry"), "binary");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "entry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  publish_new((dir / "entry.deps").string(), "manifest");
  EXPECT_EQ(read_file(dir / "entry.deps"), "manifest");
  // The failed copy must not leave an e2 either, which the list of names at the end shows.
  EXPECT_THROW(publish_copy((dir / "absent").string(), (dir / "e2").string()), OSError);
  fs::create_directories(dir / "occupied" / "x");
  write_file(dir / "t", "t");
  // A file cannot be renamed onto a directory. The source is given up to the call, so it is
  // removed even on failure.
  EXPECT_THROW(publish_rename((dir / "t").string(), (dir / "occupied").string()), OSError);
  EXPECT_EQ(names(dir), (std::set<std::string>{"prog", "entry", "entry.deps", "occupied"}));  // "t" removed
}

}  // namespace

// Processes share no mutex: the look at the file's last byte and the append must be one step across them, or
// a neighbour's write in progress reads as a cut line and a stray line feed lands between two rows.
TEST_F(AtomicFile, ConcurrentProcessesAppendWithoutBlankOrLostLines) {
  const fs::path f = dir / "rows.jsonl";
  constexpr int PROCS = 6, PER = 400;
  std::vector<pid_t> kids;
  for (int p = 0; p < PROCS; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must leave through _exit with a code: returning or throwing would carry a second
      // copy of the test program onward and destroy the fixture's directory under the others.
      int rc = 0;
      try {
        // The padding runs from 100 bytes at row 0 to 3097 at row 81 and drops to 134 at row 82,
        // so the processes write rows of ever-changing length.
        for (int i = 0; i < PER; ++i)
          append_line(f, "{\"proc\": " + std::to_string(p) + ", \"row\": " + std::to_string(i) +
                             ", \"pad\": \"" +
                             std::string(static_cast<std::size_t>(100 + (i * 37) % 3000), 'x') + "\"}\n");
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // All children must have ended before the file is read, or rows would still be missing.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read_file(f);
  std::size_t rows = 0, blank = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a row";
    // Two line feeds in a row mean an empty line, the trace of a line feed added where no row was
    // cut.
    if (end == start)
      ++blank;
    else
      ++rows;
    start = end + 1;
  }
  EXPECT_EQ(blank, 0u);
  // 6 processes with 400 rows each make 2400; fewer would mean lost or joined rows.
  EXPECT_EQ(rows, static_cast<std::size_t>(PROCS * PER));
}
