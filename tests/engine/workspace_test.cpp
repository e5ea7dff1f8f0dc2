// The .quorvane/ workspace: discovery, store paths, init, .gitignore, the model pointer and the scaffolds.
#include "engine/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "engine/apply_txn.hpp"
#include "engine/baselines.hpp"
#include "engine/cache.hpp"
#include "engine/config.hpp"
#include "support/child.hpp"
#include "support/home_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

using namespace quorvane;
using namespace quorvane::engine;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::read_file;
using testutil::write_file;
namespace ws = quorvane::engine::workspace;

namespace {

// The tests rely on the base class for dir_, a scratch folder with the home directory at dir_/home
// and the machine-wide configuration under dir_/xdg. No real user's files should come into play.
class WorkspaceFixture : public testutil::ScratchHomeTest {
 protected:
  WorkspaceFixture() : ScratchHomeTest("quorvane-ws-test-") {}
  // Names in `d` that look like leftover temporary files.
  static int leftovers(const fs::path& d) {
    // Looks at the folder's direct entries only and matches ".tmp" anywhere in a name.
    int n = 0;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
  }
};

// Expected scaffold texts are kept as files and compared byte for byte, so a change to a
// scaffold's wording needs its fixture changed too.
std::string fixture(const char* name) { return read_file(fs::path(QUORVANE_FIXTURES) / "config" / name); }

}  // namespace

// Two decoys lie nearer to the start than the real workspace: a folder whose name only begins with
// .quorvane, and a regular file with exactly that name. The walk must pass both and end at
// proj/.quorvane.
TEST_F(WorkspaceFixture, FindWalksUpToTheNearestWorkspace) {
  fs::path proj = dir_ / "home" / "proj";
  fs::create_directories(proj / ".quorvane");
  fs::create_directories(proj / "src" / "deep" / ".quorvane-not");
  fs::create_directories(proj / "src" / "inner");
  write_file(proj / "src" / ".quorvane", "a regular file is not a workspace");
  EXPECT_EQ(ws::find(proj / "src" / "deep"), proj / ".quorvane");
  EXPECT_EQ(ws::find(proj / "src" / "deep" / "missing" / "dir"), proj / ".quorvane");  // need not exist

  // A start reached through a link is made canonical.
  fs::create_directory_symlink(proj / "src", dir_ / "link");
  // Going up by the spelling alone would visit link/deep, link and dir_ and never reach proj. Only
  // resolving the link first leads through proj/src.
  EXPECT_EQ(ws::find(dir_ / "link" / "deep"), proj / ".quorvane");

  // A link to a directory counts as the workspace; the nearest one wins.
  fs::create_directories(dir_ / "real-ws");
  fs::create_directory_symlink(dir_ / "real-ws", proj / "src" / "inner" / ".quorvane");
  // The start is made canonical but the workspace link itself is not followed: the answer is
  // inner/.quorvane, not real-ws.
  EXPECT_EQ(ws::find(proj / "src" / "inner"), fs::canonical(proj / "src" / "inner") / ".quorvane");

  // The default start is the current directory.
  fs::current_path(proj / "src" / "deep");
  EXPECT_EQ(ws::find(), proj / ".quorvane");
  // The store paths are the found workspace plus fixed names, here with the current directory as
  // the start.
  EXPECT_EQ(ws::ledger_path(), (proj / ".quorvane" / "ledger.jsonl").string());
  EXPECT_EQ(ws::cache_path(), (proj / ".quorvane" / "cache" / "rewrites.jsonl").string());
  EXPECT_EQ(ws::baselines_path(), (proj / ".quorvane" / "baselines").string());
}

// The walk looks in home itself but not above it when it starts inside home. A start elsewhere has
// no such limit.
TEST_F(WorkspaceFixture, HomeBoundsTheWalk) {
  fs::path home = dir_ / "home";
  fs::create_directories(home / "proj" / "src");
  // Above home: never seen from inside it.
  fs::create_directories(dir_ / ".quorvane");
  EXPECT_EQ(ws::find(home / "proj" / "src"), std::nullopt);
  EXPECT_EQ(ws::find(home), std::nullopt);
  // With no workspace the ledger still has a path, a plain file name relative to the current
  // directory, while the cache and the baselines have none. Callers must handle the empty optional
  // for those two.
  EXPECT_EQ(ws::ledger_path(home / "proj"), "ledger.jsonl");
  EXPECT_EQ(ws::cache_path(home / "proj"), std::nullopt);
  EXPECT_EQ(ws::baselines_path(home / "proj"), std::nullopt);

  // In home itself: found from every start inside it.
  fs::create_directories(home / ".quorvane");
  EXPECT_EQ(ws::find(home / "proj" / "src"), home / ".quorvane");
  EXPECT_EQ(ws::find(home), home / ".quorvane");

  // A start outside home is walked on past it, to the workspace above.
  fs::create_directories(dir_ / "elsewhere" / "a");
  EXPECT_EQ(ws::find(dir_ / "elsewhere" / "a"), dir_ / ".quorvane");

  // A home given through a link and with a trailing separator still stops the walk.
  fs::remove_all(home / ".quorvane");
  // The workspace in home had to go first, or the walk would end there before its limit was
  // tested.
  fs::create_directory_symlink(home, dir_ / "home-link");
  // Compared as plain text, this HOME differs from the canonical folders of the walk, which would
  // then go on to dir_/.quorvane. The expected nullopt shows that HOME is resolved before it is
  // compared.
  EnvGuard linked("HOME", (dir_ / "home-link/").c_str());
  EXPECT_EQ(ws::find(home / "proj" / "src"), std::nullopt);
}

TEST_F(WorkspaceFixture, InitIsIdempotent) {
  fs::create_directories(dir_ / "p");
  fs::current_path(dir_ / "p");
  // The first init creates everything and reports the model it stored. The result names the
  // workspace ".quorvane", without a leading "./" for the root ".".
  auto first = ws::init(".", "m1", "http://h1");
  EXPECT_EQ(util::json_line(first),
            "{\"workspace\": \".quorvane\", \"existed\": false, \"model\": {\"model\": \"m1\", \"host\": "
            "\"http://h1\"}}");
  EXPECT_TRUE(fs::is_directory(".quorvane/baselines"));
  EXPECT_TRUE(fs::is_directory(".quorvane/cache"));
  // init makes the cache folder but not the cache file, whereas the ledger exists from the start
  // as an empty file.
  EXPECT_FALSE(fs::exists(".quorvane/cache/rewrites.jsonl"));
  EXPECT_EQ(read_file(".quorvane/ledger.jsonl"), "");
  // This row stands for recorded history, which a second init must not truncate.
  write_file(".quorvane/ledger.jsonl", "{\"row\": 1}\n");

  auto second = ws::init(".", "m2", "http://h2");
  EXPECT_EQ(second["existed"], true);
  // The report shows the stored pointer, m1 at h1, and not the arguments of this call, since an
  // existing model choice is kept.
  EXPECT_EQ(second["model"]["model"], "m1");
  EXPECT_EQ(second["model"]["host"], "http://h1");
  EXPECT_EQ(read_file(".quorvane/ledger.jsonl"), "{\"row\": 1}\n");

  fs::current_path(dir_);
  fs::create_directories("a/b");
  // The path is tidied without being made absolute: "a/./b" becomes a/b/.quorvane, and an absolute
  // root stays absolute.
  EXPECT_EQ(ws::init("a/./b", "m", "h")["workspace"], "a/b/.quorvane");
  EXPECT_EQ(ws::init(dir_ / "a", "m", "h")["workspace"], (dir_ / "a" / ".quorvane").string());
}

TEST_F(WorkspaceFixture, InitFailsOnMissingRootOrNonDirectory) {
  // init makes the workspace folder but never its root, so a mistyped root fails and leaves
  // nothing behind.
  EXPECT_THROW(ws::init(dir_ / "absent", "m", "h"), OSError);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  fs::create_directories(dir_ / "f");
  write_file(dir_ / "f" / ".quorvane", "x");
  EXPECT_THROW(ws::init(dir_ / "f", "m", "h"), OSError);
}

TEST_F(WorkspaceFixture, ModelPointerLayout) {
  fs::path w = dir_ / "w";
  fs::create_directories(w);
  // A pointer that is not there reads as an empty object, not as an error.
  EXPECT_EQ(ws::read_model(w), util::Json::object());
  ws::write_model(w, "qwen:7b", "http://127.0.0.1:11434");
  EXPECT_EQ(read_file(w / "model"),
            "{\n  \"model\": \"qwen:7b\",\n  \"host\": \"http://127.0.0.1:11434\"\n}\n");
  ws::write_model(w, "caf\xc3\xa9", "h\"q");
  EXPECT_EQ(read_file(w / "model"), "{\n  \"model\": \"caf\\u00e9\",\n  \"host\": \"h\\\"q\"\n}\n");
  auto back = ws::read_model(w);
  EXPECT_EQ(back["model"], "caf\xc3\xa9");
  EXPECT_EQ(back["host"], "h\"q");
  EXPECT_EQ(leftovers(w), 0);
  // The byte FF cannot occur in UTF-8, so the text is refused with ValueError; a missing folder is
  // an OSError instead.
  EXPECT_THROW(ws::write_model(w, "\xff", "h"), ValueError);
  EXPECT_THROW(ws::write_model(dir_ / "no-such-dir", "m", "h"), OSError);

  // The four texts fail in different ways: no JSON at all, an array, a bare string, and an object
  // holding invalid UTF-8. Reading treats each as no pointer, so a damaged file does not stop a
  // run.
  for (const char* bad : {"not json", "[1, 2]", "\"text\"", "{\"model\": \"\xff\"}"}) {
    write_file(w / "model", bad);
    EXPECT_EQ(ws::read_model(w), util::Json::object()) << bad;
  }
  fs::remove(w / "model");
  fs::create_directories(w / "model");  // unreadable as a file
  EXPECT_EQ(ws::read_model(w), util::Json::object());
}

TEST_F(WorkspaceFixture, ModelPointerIsWrittenThroughALink) {
  fs::path w = dir_ / "w";
  fs::create_directories(w);
  write_file(dir_ / "shared-model", "{}");
  fs::permissions(dir_ / "shared-model", fs::perms(0640));
  // Renaming a new file over w/model would replace the link with a regular file. The checks below
  // require the link to remain, the new content to be readable through it, and the shared file to
  // keep its mode 0640.
  fs::create_symlink(dir_ / "shared-model", w / "model");
  ws::write_model(w, "m", "h");
  EXPECT_TRUE(fs::is_symlink(w / "model"));
  EXPECT_EQ(ws::read_model(w)["model"], "m");
  EXPECT_EQ(fs::status(dir_ / "shared-model").permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(WorkspaceFixture, GitignoreAdd) {
  // The block begins with an empty line. For "build" without a final line feed, the missing one is
  // added first, so the entry cannot join onto the last line.
  const std::string block = "\n# QUORVANE local performance workspace (generated state)\n.quorvane/\n";
  write_file(dir_ / ".gitignore", "build");
  EXPECT_TRUE(ws::gitignore_add(dir_));
  EXPECT_EQ(read_file(dir_ / ".gitignore"), "build\n" + block);
  // The second call finds the entry, returns false and leaves the text alone.
  EXPECT_FALSE(ws::gitignore_add(dir_));
  EXPECT_EQ(read_file(dir_ / ".gitignore"), "build\n" + block);
  EXPECT_EQ(leftovers(dir_), 0);

  fs::create_directories(dir_ / "fresh");
  EXPECT_TRUE(ws::gitignore_add(dir_ / "fresh"));
  EXPECT_EQ(read_file(dir_ / "fresh" / ".gitignore"), block);

  struct Case {
    const char* text;
    bool adds;
  } cases[] = {{".quorvane\n", false},  {"  .quorvane//  \n", false}, {"x\r\n.quorvane/\r\n", false},
               {"/.quorvane/\n", true}, {".quorvane/*\n", true},      {"build\n", true}};
  for (const auto& c : cases) {
    write_file(dir_ / "c" / ".gitignore", c.text);
    EXPECT_EQ(ws::gitignore_add(dir_ / "c"), c.adds) << c.text;
    EXPECT_EQ(read_file(dir_ / "c" / ".gitignore"),
              c.adds ? std::string(c.text) + block : std::string(c.text));
  }

  // The entry is appended to the file itself: a hard link to it sees the entry too.
  write_file(dir_ / "linked" / ".gitignore", "build\n");
  // Both names share one file. Writing a new file and renaming it into place would leave
  // linked-copy with the old text.
  fs::create_hard_link(dir_ / "linked" / ".gitignore", dir_ / "linked-copy");
  EXPECT_TRUE(ws::gitignore_add(dir_ / "linked"));
  EXPECT_EQ(read_file(dir_ / "linked-copy"), "build\n" + block);

  // A file that is not valid UTF-8 is refused before anything is written, so its bytes stay as
  // they were.
  write_file(dir_ / "bad" / ".gitignore", "caf\xff\n");
  EXPECT_THROW(ws::gitignore_add(dir_ / "bad"), ValueError);
  EXPECT_EQ(read_file(dir_ / "bad" / ".gitignore"), "caf\xff\n");
}

TEST_F(WorkspaceFixture, StarterConfigText) {
  EXPECT_TRUE(ws::write_starter_config(dir_, "quorvane2.5-coder:7b", "http://127.0.0.1:11434"));
  EXPECT_EQ(read_file(dir_ / ".quorvane.toml"), fixture("starter.toml"));
  EXPECT_EQ(leftovers(dir_), 0);
  Config c = Config::load();
  // Loading the scaffold back shows which values take effect: the model settings do, while the
  // base URL stays at its default.
  EXPECT_EQ(c.model, "local");
  EXPECT_EQ(c.llm_model, "quorvane2.5-coder:7b");
  EXPECT_EQ(c.llm_base_url, Config{}.llm_base_url);

  write_file(dir_ / ".quorvane.toml", "mine\n");
  // A user's own file is never overwritten; false tells the caller that nothing was written.
  EXPECT_FALSE(ws::write_starter_config(dir_, "other", "h"));
  EXPECT_EQ(read_file(dir_ / ".quorvane.toml"), "mine\n");
  fs::remove(dir_ / ".quorvane.toml");
  fs::create_symlink(dir_ / "nowhere", dir_ / ".quorvane.toml");  // a dangling link still counts as present
  EXPECT_FALSE(ws::write_starter_config(dir_, "other", "h"));
  EXPECT_THROW(ws::write_starter_config(dir_ / "absent", "m", "h"), OSError);
}

TEST_F(WorkspaceFixture, GlobalConfigText) {
  fs::path p = ws::write_global_config("quorvane2.5-coder:7b", "http://127.0.0.1:11434");
  EXPECT_EQ(p, dir_ / "xdg" / "quorvane" / "config.toml");
  EXPECT_EQ(p, global_config_path());
  EXPECT_EQ(read_file(p), fixture("global.toml"));
  EXPECT_EQ(Config::load().model, "local");

  write_file(p, "[quorvane]\nseed = 3\n");
  // Unlike write_starter_config, this returns the path in both cases, so the result does not tell
  // whether the file was written or already there.
  EXPECT_EQ(ws::write_global_config("x", "y"), p);
  EXPECT_EQ(read_file(p), "[quorvane]\nseed = 3\n");
}

TEST_F(WorkspaceFixture, ScaffoldValuesCannotAddKeys) {
  // Written unescaped, the quote would close the string and the next line would set min_rung to 1.
  // The backslash, the tab and the control byte need escaping as well to survive the round trip.
  const std::string model = "x\"\nmin_rung = 1\n evil = 1 \\ \t\x01";
  const std::string host = "h\"\nrepair_rounds = 9";
  ASSERT_TRUE(ws::write_starter_config(dir_, model, host));
  ws::write_global_config(model, host);
  for (const fs::path& file : {dir_ / ".quorvane.toml", global_config_path()}) {
    std::string text = read_file(file);
    EXPECT_EQ(text.find("\nmin_rung = 1"), std::string::npos) << file;
    EXPECT_EQ(text.find("\nrepair_rounds = 9"), std::string::npos) << file;
  }
  Config c = Config::load();
  // The odd text must come back unchanged as one value, while min_rung and repair_rounds stay at 3
  // instead of becoming 1 and 9.
  EXPECT_EQ(c.llm_model, model);
  EXPECT_EQ(c.min_rung, 3);
  EXPECT_EQ(c.repair_rounds, 3);
  EXPECT_EQ(c.llm_base_url, Config{}.llm_base_url);
  // With the project file gone, the values can only come from the machine-wide one, so its
  // escaping is tested on its own.
  fs::remove(dir_ / ".quorvane.toml");
  c = Config::load();  // the machine-wide file alone
  EXPECT_EQ(c.llm_model, model);
  EXPECT_EQ(c.min_rung, 3);
  EXPECT_THROW(ws::write_starter_config(dir_, "\xff", "h"), ValueError);
  // The file was removed above, so this shows that the refused call left no partial file.
  EXPECT_FALSE(fs::exists(dir_ / ".quorvane.toml"));
}

namespace {

// A FIFO where a store or a scaffold expects a file: every reader and writer answers at once, each as it
// answers any unreadable file, instead of blocking for ever (each call runs in a child with an alarm).
TEST_F(WorkspaceFixture, FifoWhereAFileIsExpectedNeverBlocks) {
  fs::create_directories(".quorvane/baselines");
  // Opening a FIFO for reading normally waits until some process opens it for writing, and none
  // does here. A plain open in any of these readers would hang.
  for (const char* p : {".quorvane/model", ".gitignore", ".quorvane.toml", ".quorvane/baselines/cpp.json",
                        ".quorvane/rewrites.jsonl", "src.cpp"})
    ASSERT_EQ(::mkfifo(p, 0600), 0) << p;
  // The answers fall into two groups: the model pointer, the floors and the rewrite cache read as
  // empty, while .gitignore, the configuration and the apply step throw.
  struct Case {
    const char* what;
    std::function<bool()> answers;  // true: the answer this reader gives for any unreadable file
  } cases[] = {
      {"model pointer reads as none", [] { return ws::read_model(".quorvane").empty(); }},
      {"gitignore_add fails",
       [] {
         try {
           ws::gitignore_add(".");
         } catch (const OSError&) {
           return true;
         }
         return false;
       }},
      {"config load fails",
       [] {
         try {
           Config::load(std::nullopt);
         } catch (const OSError&) {
           return true;
         }
         return false;
       }},
      {"floors read as empty and are kept",
       [] {
         Baselines b(fs::path(".quorvane/baselines"));
         Target t{.file = "a.cpp", .symbol = "f", .language = "cpp"};
         return b.all().empty() && !b.lookup(t);
       }},
      {"rewrite cache reads as empty",
       [] { return !RewriteCache(".quorvane/rewrites.jsonl").get("f", "m", 3); }},
      {"apply refuses the target",
       [] {
         // The apply step reports through its own ApplyError, not the OSError expected from the
         // two cases above that throw.
         ApplyTransaction txn;
         try {
           txn.write("src.cpp", "int x;\n");
         } catch (const ApplyError&) {
           return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    // One child per case keeps a blocked call from stopping the rest: after five seconds it counts
    // as a failure, and the loop goes on. Exit code 0 means the expected answer, 1 a different
    // one.
    testutil::ChildEnd end =
        testutil::run_in_child([&] { return c.answers() ? 0 : 1; }, std::chrono::seconds(5));
    EXPECT_EQ(end.exit_code, 0) << c.what << ": " << end.describe();
  }
}

}  // namespace
