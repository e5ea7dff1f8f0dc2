// The episode ledger: row layout, priors, malformed lines and concurrent appends.
#include "engine/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "engine/ledger_internal.hpp"
#include "support/child.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/newlines.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using util::Json;
namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

namespace {

// Without a name the candidate still has a transform, which is not the same as an empty Candidate:
// the ledger calls the first "FakeTransform" and the second "".
Candidate cand(std::optional<std::string> name) {
  Candidate c;
  c.transform = std::make_shared<fakes::FakeTransform>(std::move(name));
  return c;
}

// Leaving out the transform gives an episode with no candidate at all, and leaving out the rung
// one with no correctness verdict, which the row shows as a null rung.
Episode episode(const std::string& symbol, std::optional<std::string> transform, bool accepted,
                std::optional<int> rung = 3) {
  Episode ep;
  ep.evidence.target = std::make_shared<Target>(Target{.file = "a.cpp", .symbol = symbol, .language = "cpp"});
  if (transform) ep.candidate = cand(*transform);
  ep.verdict.accepted = accepted;
  ep.verdict.reason = accepted ? "accepted" : "slower";
  if (rung) ep.verdict.correctness = CorrectnessVerdict{.rung = *rung, .passed = true};
  return ep;
}

class LedgerTest : public ::testing::Test {
 protected:
  // The members build on each other in this order: the directory, its path, then the ledger's path
  // inside it. No file is made here, so each test starts without a ledger.
  testutil::TempDir tmp{"qv-ledger-"};
  fs::path dir = tmp.path();
  fs::path file = dir / "ledger.jsonl";
};

TEST_F(LedgerTest, RowLayout) {
  JsonlLedger ledger(file);
  EXPECT_FALSE(fs::exists(file));  // the constructor touches nothing
  ledger.record(episode("f", "reserve", true));
  // Compared as text, because parsing would hide what is checked here: the order of the members,
  // the spaces and the line break that ends the row.
  EXPECT_EQ(read_file(file),
            "{\"language\": \"cpp\", \"symbol\": \"f\", \"transform\": \"reserve\", \"accepted\": true, "
            "\"reason\": \"accepted\", \"rung\": 3}\n");
  EXPECT_EQ(ledger.path(), file);
}

TEST_F(LedgerTest, DetailOnlyWhenARefusalNamesItsCheck) {
  for (const std::string detail : {"", "side effect: performs I/O (getenv)"}) {
    // record appends, so without this the second round would leave two rows in the file, and
    // parsing the text as one value would fail.
    fs::remove(file);
    JsonlLedger ledger(file);
    Episode ep = episode("f", "llm_rewrite", false, std::nullopt);
    ep.verdict.detail = detail;
    ledger.record(ep);
    Json row = util::parse_json(read_file(file));
    EXPECT_EQ(row.contains("detail"), !detail.empty()) << detail;
    if (!detail.empty()) {
      EXPECT_EQ(row["detail"], detail);
      // Works because Json keeps its members in the order they were written, so the one before the
      // end is the one written last.
      EXPECT_EQ(std::prev(row.end()).key(), "detail");  // last, after every member rows had before
    }
  }
}

TEST_F(LedgerTest, BuildErrorOnlyForAFailedBuildWithText) {
  // The member needs all three: a correctness verdict, a failed build and some text. Each of the
  // first three cases lacks one of them, and the last has them all, with a line break and a letter
  // outside ASCII that must survive the way through the file.
  struct Case {
    bool has_correctness;
    bool build_ok;
    std::string error;
    bool expect_member;
  } cases[] = {
      {false, false, "ignored", false},
      {true, false, "", false},
      {true, true, "warning text", false},
      {true, false, "a.cpp:1: error: \u00e9\n  two lines", true},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    JsonlLedger ledger(file);
    Episode ep = episode("f", "llm_rewrite", false, std::nullopt);
    if (c.has_correctness) {
      CorrectnessVerdict cv;
      cv.witness.build_ok = c.build_ok;
      cv.witness.build_error = c.error;
      ep.verdict.correctness = cv;
    }
    ledger.record(ep);
    Json row = util::parse_json(read_file(file));
    EXPECT_EQ(row.contains("build_error"), c.expect_member) << c.error;
    if (c.expect_member) {
      EXPECT_EQ(row["build_error"], c.error);
      EXPECT_EQ(std::prev(row.end()).key(), "build_error");  // last
    }
    if (!c.has_correctness) {
      // The rung is written as null and not left out, so the row keeps its layout.
      EXPECT_TRUE(row["rung"].is_null());
    }
  }
}

TEST_F(LedgerTest, TransformNames) {
  EXPECT_EQ(detail::transform_name(std::nullopt), "");
  EXPECT_EQ(detail::transform_name(cand("map_to_unordered")), "map_to_unordered");
  // A transform without a name of its own is recorded under the name of its type; with no
  // candidate or no transform the result is the empty string.
  EXPECT_EQ(detail::transform_name(cand(std::nullopt)), "FakeTransform");
  EXPECT_EQ(detail::transform_name(Candidate{}), "");
}

TEST_F(LedgerTest, RecallKeepsOrderAndDuplicatesWhateverTheEvidence) {
  JsonlLedger ledger(file);
  EXPECT_TRUE(ledger.recall(Evidence{}).accepted_transforms.empty());  // no file yet
  ledger.record(episode("f", "reserve", true));
  ledger.record(episode("g", "reserve", false));
  ledger.record(episode("h", std::nullopt, false));
  ledger.record(episode("f", "reserve", true));
  ledger.record(episode("f", "fuse", true));
  Evidence other;
  other.target = std::make_shared<Target>(Target{.file = "b.rs", .symbol = "zz", .language = "rust"});
  // Both an empty evidence and one for another language and symbol get the same lists, so recall
  // does not filter. The two accepts of "reserve" stay two entries, and the episode without a
  // candidate is kept among the rejected as "".
  for (const Evidence& ev : {Evidence{}, other}) {
    Priors p = ledger.recall(ev);
    EXPECT_EQ(p.accepted_transforms, (std::vector<std::string>{"reserve", "reserve", "fuse"}));
    EXPECT_EQ(p.rejected_transforms, (std::vector<std::string>{"reserve", ""}));
  }
}

TEST_F(LedgerTest, MalformedLinesAreSkipped) {
  write_file(file,
             "\n"
             "{\"transform\": \"a\", \"accepted\": true}\n"
             "{\"transform\": \"cut\", \"acc\n"
             "some other text\n"
             "[1, 2]\n"
             "{\"accepted\": true}\n"
             "{\"transform\": \"f\", \"accepted\": false}\n"
             "{\"transform\": \"n\", \"accepted\": null}\n"
             "{\"transform\": \"z\", \"accepted\": 0}\n"
             "{\"transform\": \"s\", \"accepted\": \"\"}\n"
             "{\"transform\": \"absent\"}\n"
             "{\"transform\": \"one\", \"accepted\": 1}\n"
             "{\"transform\": \"last\", \"accepted\": true}");  // no final line break
  JsonlLedger ledger(file);
  Priors p = ledger.recall(Evidence{});
  // Members of another type than the writer's (0, "", 1 for a boolean) make the row malformed.
  EXPECT_EQ(p.accepted_transforms, (std::vector<std::string>{"a", "", "last"}));
  // A null or absent "accepted" counts as a rejection, which puts "n" and "absent" beside "f". In
  // the same way the accepted row without a transform appears above as "".
  EXPECT_EQ(p.rejected_transforms, (std::vector<std::string>{"f", "n", "absent"}));
  // An append after a cut last line starts a line of its own.
  ledger.record(episode("f", "after", true));
  p = ledger.recall(Evidence{});
  EXPECT_EQ(p.accepted_transforms.back(), "after");
  // The three accepts from before and the new one. Had the append gone straight behind the
  // unfinished last line, both "last" and "after" would have been lost in one malformed line.
  EXPECT_EQ(p.accepted_transforms.size(), 4u);
}

// Skipped lines are not silent: one line, once per ledger, says how many and where; blank lines and a clean
// ledger say nothing, and nothing is said without a sink.
TEST_F(LedgerTest, SkippedLinesAreReportedOnceWithTheirCountAndFile) {
  struct Case {
    std::string text;
    std::vector<std::string> heard;
  } cases[] = {
      {"{\"transform\": \"a\", \"accepted\": true}\n\n  \n", {}},
      {"{\"transform\": \"cut\nplain words\n[1]\n{\"transform\": \"b\", \"accepted\": false}\n",
       {"skipped 3 malformed lines of the ledger " + file.string()}},
      {"{\"transform\"\n", {"skipped 1 malformed line of the ledger " + file.string()}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    // A ledger of its own for each case, since the warning is given once per ledger.
    JsonlLedger ledger(file);
    std::vector<std::string> heard;
    ledger.set_warning_sink([&](const std::string& line) { heard.push_back(line); });
    // In the second case the cut row, the plain words and the array make 3 malformed lines. The
    // recall that follows reads the file again and meets the same three, but must not add a second
    // warning.
    ledger.read_all();
    ledger.recall(Evidence{});  // read again, as every hot function does
    EXPECT_EQ(heard, c.heard) << c.text;
  }
  write_file(file, "junk\n");
  JsonlLedger quiet(file);
  EXPECT_TRUE(quiet.read_all().accepted_transforms.empty());
}

// A row whose members have the wrong types is no decision: it is counted with the malformed lines, never as
// an accepted change named "". Null stands for an absent member.
TEST_F(LedgerTest, WrongTypedRowsAreMalformed) {
  struct Case {
    std::string row;
    bool counted;
  } cases[] = {
      {R"({"accepted": "no"})", false},
      {R"({"accepted": "yes", "transform": "r"})", false},
      {R"({"accepted": 1, "transform": "r"})", false},
      {R"({"accepted": true, "transform": 7})", false},
      {R"({"accepted": true, "transform": ["r"]})", false},
      {R"({"accepted": true, "transform": "r", "rung": "3"})", false},
      {R"({"accepted": true, "transform": "r", "rung": 2.5})", false},
      {R"({"accepted": false, "transform": "r", "reason": 0})", false},
      {R"({"accepted": false, "transform": "r", "symbol": {}})", false},
      {R"({"accepted": false, "transform": "r", "language": true})", false},
      {R"({"accepted": false, "transform": "r", "build_error": 1})", false},
      {R"({"accepted": true, "transform": "r", "rung": null, "extra": [1]})", true},
      {R"({"accepted": null, "transform": null})", true},
      // Nothing of a decision: no member that a row is written with.
      {R"({})", false},
      {R"({"extra": [1], "detail": "d"})", false},
      {R"({"reason": "slower"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    write_file(file, c.row + "\n");
    JsonlLedger ledger(file);
    std::vector<std::string> heard;
    ledger.set_warning_sink([&](const std::string& line) { heard.push_back(line); });
    Priors p = ledger.read_all();
    // A counted row may land on either side: {"reason": "slower"} has no "accepted" and becomes a
    // rejection named "". An unknown member such as "extra" does no harm, but by itself, even
    // together with "detail", it does not make a row.
    EXPECT_EQ(p.accepted_transforms.size() + p.rejected_transforms.size(), c.counted ? 1u : 0u);
    EXPECT_EQ(heard.size(), c.counted ? 0u : 1u);
  }
}

TEST_F(LedgerTest, NonAsciiIsEscapedAndReadBack) {
  JsonlLedger ledger(file);
  Episode ep = episode("f\u00fc\U0001F600", "r\u00e9serve", false);
  ep.verdict.reason = "langsam \u2014 slower";
  ledger.record(ep);
  std::string text = read_file(file);
  // Read as unsigned char, because a plain char may be signed and would turn bytes from 0x80 up
  // into negative numbers.
  for (unsigned char ch : text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f));
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
  Json row = util::parse_json(text);
  EXPECT_EQ(row["symbol"], "f\u00fc\U0001F600");
  EXPECT_EQ(row["reason"], "langsam \u2014 slower");
  EXPECT_EQ(ledger.recall(Evidence{}).rejected_transforms, std::vector<std::string>{"r\u00e9serve"});
}

TEST_F(LedgerTest, Failures) {
  JsonlLedger missing_dir(dir / "no" / "ledger.jsonl");
  // Writing and reading differ here: record fails and does not create the folder, while recall
  // takes a missing file for an empty ledger.
  EXPECT_THROW(missing_dir.record(episode("f", "r", true)), OSError);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_TRUE(missing_dir.recall(Evidence{}).rejected_transforms.empty());

  // A stray byte spoils its own line only: the rows around it still count, and recording goes on.
  write_file(file,
             "{\"transform\": \"\xff\", \"accepted\": true}\n{\"transform\": \"ok\", \"accepted\": true}\n");
  JsonlLedger stray(file);
  EXPECT_EQ(stray.recall(Evidence{}).accepted_transforms, std::vector<std::string>{"ok"});
  stray.record(episode("f", "after", true));
  EXPECT_EQ(stray.recall(Evidence{}).accepted_transforms, (std::vector<std::string>{"ok", "after"}));

  // Recording to this device succeeds though the row vanishes, and reading it back gives an empty
  // ledger, not an error.
  JsonlLedger sink("/dev/null");
  EXPECT_NO_THROW(sink.record(episode("f", "r", true)));
  Priors p = sink.recall(Evidence{});
  EXPECT_TRUE(p.accepted_transforms.empty());
  EXPECT_TRUE(p.rejected_transforms.empty());
}

TEST_F(LedgerTest, ConcurrentWorkersWriteIntactLines) {
  JsonlLedger ledger(file);
  // Makes 8 * 40 = 320 rows, all appended through the same ledger object. The checks below expect
  // each of them back, once as a line and once as a recalled entry.
  constexpr int THREADS = 8, PER = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < PER; ++i) {
        Episode ep = episode("f" + std::to_string(t), "t" + std::to_string(t), i % 2 == 0);
        CorrectnessVerdict cv;
        cv.witness.build_ok = false;
        // Each worker fills its text with a letter of its own. Rows of more than 600 bytes give
        // appends that are not kept apart more room to mix.
        cv.witness.build_error = std::string(600, static_cast<char>('a' + t));  // long rows
        ep.verdict.correctness = cv;
        ledger.record(ep);
        // Reads in between, while other workers append, so that recall and record also run at the
        // same time.
        if (i % 10 == 0) (void)ledger.recall(Evidence{});
      }
    });
  for (auto& t : ts) t.join();
  std::vector<std::string> lines = util::split_lines(read_file(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * PER));
  for (const std::string& line : lines) {
    // A line mixed from two rows would most likely fail to parse here, and one that still parses
    // has to hold the full 600 characters.
    Json row = util::parse_json(line);
    EXPECT_EQ(row["build_error"].get<std::string>().size(), 600u);
  }
  // Recall skips malformed lines, so a full count shows that the ledger itself accepts each row it
  // wrote.
  Priors p = ledger.recall(Evidence{});
  EXPECT_EQ(p.accepted_transforms.size() + p.rejected_transforms.size(),
            static_cast<std::size_t>(THREADS * PER));
}

}  // namespace

namespace {

TEST_F(LedgerTest, FifoOrDeviceInsteadOfTheFileIsAnErrorNotAHang) {
  // Recording into a FIFO used to report success while every row was lost; reading one blocked for ever.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Done in a child process, so a call that blocks does so outside the test's own process. The
  // result comes back as an exit code: 0 when both record and recall threw OSError.
  testutil::ChildEnd end = testutil::run_in_child([&] {
    JsonlLedger ledger(file);
    int failures = 0;
    try {
      ledger.record(episode("f", "r", true));
    } catch (const OSError&) {
      ++failures;
    }
    try {
      ledger.recall(Evidence{});
    } catch (const OSError&) {
      ++failures;
    }
    return failures == 2 ? 0 : 1;
  });
  EXPECT_EQ(end.exit_code, 0) << end.describe();
}

TEST_F(LedgerTest, TooDeepALineIsMalformed) {
  // The brackets are balanced, so it is the depth of 100000 that makes the line malformed. The row
  // after it must still count.
  write_file(file, std::string(100000, '[') + std::string(100000, ']') + "\n" +
                       "{\"transform\": \"ok\", \"accepted\": true}\n");
  EXPECT_EQ(JsonlLedger(file).recall(Evidence{}).accepted_transforms, std::vector<std::string>{"ok"});
}

}  // namespace

// A ledger that could not take a row is named before a run does its work; nothing is created by asking.
TEST_F(LedgerTest, CheckAppendableBeforeTheFirstRow) {
  // Success is silent: the call returns nothing and would throw OSError if the file could not be
  // appended to.
  JsonlLedger(file).check_appendable();  // missing, in a folder we may write
  EXPECT_FALSE(fs::exists(file));
  fs::create_directories(dir / "in-the-way");
  try {
    JsonlLedger(dir / "in-the-way").check_appendable();
    ADD_FAILURE() << "a directory passed";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot open " + (dir / "in-the-way").string() + " for appending: Is a directory");
  }
  if (::geteuid() != 0) return;  // below: as an ordinary user, which root is not
  // Others may enter and read the folder but not write to it, and the same goes for the file's
  // mode below. The child can therefore reach both paths, yet can neither create the missing
  // ledger nor append to the existing one.
  fs::permissions(dir, static_cast<fs::perms>(0755));
  write_file(dir / "kept.jsonl", "");
  fs::permissions(dir / "kept.jsonl", static_cast<fs::perms>(0644));
  // Changing the user can't be undone for the tests that follow, so it happens in a child process.
  const auto end = testutil::run_in_child([&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // do it. The 99 keeps a failed switch apart from the count of wrong answers, which is at most
    // 2.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
    int wrong = 0;
    for (const fs::path& p : {file, dir / "kept.jsonl"}) {
      try {
        JsonlLedger(p).check_appendable();
        // Reached when the check lets the path pass, which is a wrong answer here. An error with
        // other words than expected adds one as well, so 0 means that both paths were refused with
        // the exact message.
        ++wrong;
      } catch (const OSError& e) {
        wrong += std::string(e.what()) != "cannot open " + p.string() + " for appending: Permission denied";
      }
    }
    return wrong;
  });
  EXPECT_EQ(end.exit_code, 0) << end.describe();
}
