// The install receipt: where it lives, its exact bytes, what it claims, and that reading and writing never
// fail.
#include "runtime/receipt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

using namespace quorvane::runtime;
using quorvane::testutil::EnvGuard;
using quorvane::testutil::read_file;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;
namespace fs = std::filesystem;

namespace {

// Points the state home at a scratch directory, so the tests work on a private receipt. tmp_ must
// stay ahead of state_, which is built from it. Nothing is created in advance: a test starts with
// no receipt unless it writes one, either through the receipt calls or as raw text to file().
class ReceiptTest : public ::testing::Test {
 protected:
  TempDir tmp_{"qv-receipt-"};
  EnvGuard state_{"XDG_STATE_HOME", (tmp_.path() / "state").c_str()};
  // A fixed clock, for the records whose time is checked.
  static receipt::Writing at(std::string when) {
    // The string moves into the closure, so the clock stays valid after at() returns and gives the
    // same time at each call.
    return {.now = [when = std::move(when)] { return when; }};
  }
  // Spelled out by hand, not taken from receipt_path(), so a change of location makes the tests
  // fail instead of moving along with it.
  fs::path file() const { return tmp_.path() / "state" / "quorvane" / "installed.json"; }
};

// An empty XDG_STATE_HOME counts as unset and falls back to HOME. A relative value is used as it
// stands: "rel" gives a relative path, with no base put in front.
TEST_F(ReceiptTest, PathFollowsStateHomeOrFallsBackToHome) {
  EnvGuard home("HOME", "/home/someone");
  struct Case {
    const char* state;
    const char* expected;
  } cases[] = {
      {"", "/home/someone/.local/state/quorvane/installed.json"},
      {nullptr, "/home/someone/.local/state/quorvane/installed.json"},
      {"/var/st", "/var/st/quorvane/installed.json"},
      {"rel", "rel/quorvane/installed.json"},
  };
  for (const auto& c : cases) {
    // Overrides the fixture's own guard for one iteration; a null value removes the variable.
    EnvGuard s("XDG_STATE_HOME", c.state);
    EXPECT_EQ(receipt::receipt_path(), fs::path(c.expected)) << (c.state ? c.state : "(unset)");
  }
}

TEST_F(ReceiptTest, FirstRecordWritesExactBytesPrivately) {
  receipt::record_model("qwen2.5-coder:7b", {.pulled = true}, at("2026-01-02T03:04:05+00:00"));
  // The comparison covers the two-space indent, the member order and the final newline, so a
  // change of formatting fails here too.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"models\": {\n"
            "    \"qwen2.5-coder:7b\": {\n"
            "      \"at\": \"2026-01-02T03:04:05+00:00\",\n"
            "      \"pulled_by_quorvane\": true\n"
            "    }\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Under a common umask of 022 a plainly created
  // file would be 0644 and a directory 0755, so these modes have to be set on purpose.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the receipt is left in its directory (no temporaries).
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ReceiptTest, NonAsciiIsEscapedSoTheFileIsAscii) {
  receipt::record_model("mod\u00e9l", {.pulled = true});
  EXPECT_NE(read_file(file()).find("\"mod\\u00e9l\""), std::string::npos);
  EXPECT_TRUE(receipt::owns_model("mod\u00e9l"));
}

// Recording a tag again merges into its entry: the time is overwritten at its old position, the
// pulled marker stays, and the new members go to the end. A model can therefore be marked as both
// pulled and created.
TEST_F(ReceiptTest, LaterRecordUpdatesTheEntryInPlace) {
  receipt::record_model("t:7b", {.pulled = true});
  receipt::record_model("t:7b", {.created_from = "base:7b"}, at("2026-05-06T07:08:09+00:00"));
  auto entry = receipt::load()["models"]["t:7b"];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "pulled_by_quorvane", "created_by_quorvane", "base"}));
  EXPECT_EQ(entry["at"], "2026-05-06T07:08:09+00:00");
  EXPECT_EQ(entry["base"], "base:7b");
}

// An entry by itself is no claim. With an empty base or no marker just the time is written, so
// nothing here may later be treated as ours to remove.
TEST_F(ReceiptTest, EmptyBaseOrNoMarkerOwnsNothing) {
  receipt::record_model("a", {.created_from = ""});
  receipt::record_model("b");
  auto models = receipt::load()["models"];
  EXPECT_EQ(models["a"].size(), 1u);
  EXPECT_TRUE(models["a"].contains("at"));
  EXPECT_FALSE(receipt::owns_model("a"));
  EXPECT_FALSE(receipt::owns_model("b"));
  EXPECT_FALSE(receipt::owns_model("never-recorded"));
  EXPECT_TRUE(receipt::owned_models().empty());
}

TEST_F(ReceiptTest, OwnedModelsListsReTagsBeforePulls) {
  receipt::record_model("A", {.pulled = true});
  receipt::record_model("B", {.created_from = "A"});
  receipt::record_model("X");
  receipt::record_model("C", {.pulled = true});
  receipt::record_model("D", {.created_from = "C"});
  // Created tags come first and pulled ones after, with recording order kept inside both groups,
  // so B and D precede the A and C they were made from. X has no marker and is left out.
  EXPECT_EQ(receipt::owned_models(), (std::vector<std::string>{"B", "D", "A", "C"}));
}

// Unlike a model entry, the install record is not merged: nothing of the first one remains. Facts
// not given in the second are stored as false, so the group and unit count as added by the
// install.
TEST_F(ReceiptTest, OllamaInstallReplacedWholeAndReadBack) {
  EXPECT_FALSE(receipt::owns_ollama());
  EXPECT_FALSE(receipt::ollama_install());
  receipt::record_ollama_install({.command = "first", .executable = "/opt/a/ollama"});
  receipt::record_ollama_install(
      {.command = "second", .executable = "/usr/local/bin/ollama", .user_existed = true});
  auto doc = receipt::load();
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["ollama"]["command"], "second");
  EXPECT_EQ(doc["ollama"].begin().key(), "installed_by_quorvane");
  ASSERT_TRUE(receipt::owns_ollama());
  auto rec = receipt::ollama_install();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->executable, "/usr/local/bin/ollama");
  EXPECT_TRUE(rec->user_existed);
  EXPECT_FALSE(rec->group_existed);
  EXPECT_FALSE(rec->unit_existed);
}

TEST_F(ReceiptTest, InstallRecordWithoutFactsClaimsOnlyTheProgram) {
  // A record that does not say what was there before must not lead to deleting a shared user or unit.
  write_file(file(), R"({"ollama": {"installed_by_quorvane": true, "at": "x", "command": "c"}})");
  auto rec = receipt::ollama_install();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->user_existed && rec->group_existed && rec->unit_existed);
  EXPECT_FALSE(rec->executable);
}

TEST_F(ReceiptTest, BrokenReceiptReadsEmptyAndIsReplaced) {
  // These cover text that does not parse, valid JSON of the wrong top-level type, a models member
  // that is not an object, and a byte that is not valid UTF-8.
  const char* broken[] = {"not json", "[1, 2]", "\"text\"", "{\"models\": 3}", "{\"a\": \"\xff\"}"};
  for (const char* text : broken) {
    write_file(file(), text);
    EXPECT_FALSE(receipt::owns_ollama()) << text;
    EXPECT_TRUE(receipt::owned_models().empty()) << text;
  }
  write_file(file(), "not json");
  EXPECT_TRUE(receipt::load().empty());
  receipt::record_model("m", {.pulled = true});
  auto doc = receipt::load();
  // The new document holds just the models member; nothing of the unreadable text is carried over.
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_TRUE(receipt::owns_model("m"));
}

// A claim needs the JSON value true: the string "yes" and the number 1 do not count, and an entry
// that is not an object is passed over without upsetting the others. "c" is claimed even though it
// names no base.
TEST_F(ReceiptTest, WrongTypesAreNotClaims) {
  write_file(file(), R"({"ollama": {"installed_by_quorvane": "yes"},
                         "models": {"a": {"pulled_by_quorvane": 1}, "b": "x", "c": {"created_by_quorvane": true}}})");
  EXPECT_FALSE(receipt::owns_ollama());
  EXPECT_EQ(receipt::owned_models(), std::vector<std::string>{"c"});
}

// Saving has to start from the document as loaded, not from the known fields alone. Members it
// does not know then keep their content and also their position, as "later" still coming first
// shows.
TEST_F(ReceiptTest, UnknownMembersSurviveAWrite) {
  write_file(file(), R"({"later": {"k": [1, 2]}, "models": {"old": {"at": "t", "note": "n"}}})");
  receipt::record_model("new", {.pulled = true});
  auto doc = receipt::load();
  EXPECT_EQ(doc.begin().key(), "later");
  EXPECT_EQ(doc["later"]["k"][1], 2);
  EXPECT_EQ(doc["models"]["old"]["note"], "n");
}

// The directory cannot be made where a plain file stands, so neither record can be stored. The
// calls must still return normally, as losing a record is not allowed to stop the work that made
// it.
TEST_F(ReceiptTest, BlockedDirectoryLosesRecordsSilently) {
  write_file(tmp_.path() / "state" / "quorvane", "a plain file where the directory belongs");
  EXPECT_NO_THROW(receipt::record_model("m", {.pulled = true}));
  EXPECT_NO_THROW(receipt::record_ollama_install({.command = "c"}));
  EXPECT_TRUE(receipt::load().empty());
  EXPECT_NO_THROW(receipt::forget());
}

TEST_F(ReceiptTest, FailedRenameKeepsTheOldReceipt) {
  // One claim of each kind is stored first, so every forget call below has something to remove.
  // Otherwise its output could equal the old bytes even if the save had gone through.
  receipt::record_model("kept", {.pulled = true});
  receipt::record_workspace("/w");
  receipt::record_file("/f", "abc");
  receipt::record_ollama_install({.command = "c"});
  const std::string before = read_file(file());
  // Throws at the last moment before the new file would take the receipt's place, when the old one
  // is still untouched.
  const receipt::Writing fault{
      .before_rename = [](const std::string&) { throw std::runtime_error("disk gone"); }};
  // Every call that saves takes the writing it is given.
  const std::vector<std::pair<const char*, std::function<void()>>> saves = {
      {"record_model", [&] { receipt::record_model("lost", {.pulled = true}, fault); }},
      {"record_ollama_install", [&] { receipt::record_ollama_install({.command = "d"}, fault); }},
      {"record_workspace", [&] { receipt::record_workspace("/v", fault); }},
      {"record_file", [&] { receipt::record_file("/g", "def", fault); }},
      {"forget_model", [&] { receipt::forget_model("kept", fault); }},
      {"forget_ollama", [&] { receipt::forget_ollama(fault); }},
      {"forget_workspace", [&] { receipt::forget_workspace("/w", fault); }},
      {"forget_file", [&] { receipt::forget_file("/f", fault); }},
  };
  // Because each save fails, the claims are still there for the later entries, and one snapshot
  // serves for all of them.
  for (const auto& [name, save] : saves) {
    EXPECT_NO_THROW(save()) << name;
    EXPECT_EQ(read_file(file()), before) << name;
    // A count of one means the failed save also removed its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
        << name;
  }
}

TEST_F(ReceiptTest, ForgettingOneClaimKeepsTheOthers) {
  receipt::record_model("a", {.pulled = true});
  receipt::record_model("b", {.created_from = "a"});
  receipt::record_workspace("/p/one/.quorvane");
  // The extra "/./" is dropped when the path is recorded, so this workspace is listed as
  // /p/two/.quorvane and can be matched in that form.
  receipt::record_workspace("/p/two/./.quorvane");
  receipt::record_file("/etc/quorvane/config.toml", "abc123");
  receipt::record_ollama_install({.command = "c"});
  EXPECT_EQ(receipt::owned_workspaces(), (std::vector<std::string>{"/p/one/.quorvane", "/p/two/.quorvane"}));
  ASSERT_EQ(receipt::owned_files().size(), 1u);
  EXPECT_EQ(receipt::owned_files()[0].sha256, "abc123");

  // Forgetting the created tag leaves its base claimed: b goes and a stays.
  receipt::forget_model("b");
  receipt::forget_workspace("/p/one/.quorvane");
  receipt::forget_file("/etc/quorvane/config.toml");
  receipt::forget_ollama();
  // An unknown tag is ignored and must not disturb the claims that remain.
  receipt::forget_model("never-there");
  EXPECT_EQ(receipt::owned_models(), std::vector<std::string>{"a"});
  EXPECT_EQ(receipt::owned_workspaces(), std::vector<std::string>{"/p/two/.quorvane"});
  EXPECT_TRUE(receipt::owned_files().empty());
  EXPECT_FALSE(receipt::owns_ollama());
}

TEST_F(ReceiptTest, ForgetIsIdempotentAndKeepsTheDirectory) {
  // At this point neither the receipt nor its directory exists, which has to count as already
  // forgotten.
  EXPECT_NO_THROW(receipt::forget());
  receipt::record_model("m", {.pulled = true});
  receipt::forget();
  receipt::forget();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_TRUE(receipt::load().empty());
}

}  // namespace
