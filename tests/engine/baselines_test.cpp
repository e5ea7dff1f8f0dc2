// Regression floors: the keep/replace rules, the note, the file format and files that must be kept.
#include "engine/baselines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ports.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::engine;
using util::Json;
namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

namespace {

// With the defaults the floor's key is src/a.cpp::f in cpp.json, which the hand-written JSON
// further down relies on.
Target target(const std::string& file = "src/a.cpp", const std::string& symbol = "f",
              const std::string& language = "cpp") {
  return Target{.file = file, .symbol = symbol, .language = language};
}

// Passing nullopt for `before` leaves p50_before out of the vector altogether, which record must
// store as a null origin_p50 rather than as 0. The rung of 3 ends up in the entry as well.
Verdict accepted(double p50, std::optional<double> before = 20.0, const std::string& transform = "reserve") {
  Verdict v;
  v.accepted = true;
  v.reason = "accepted";
  Candidate c;
  c.transform = std::make_shared<fakes::FakeTransform>(transform);
  v.candidate = c;
  v.correctness = CorrectnessVerdict{.rung = 3, .passed = true};
  PerfVerdict pv;
  pv.vector["p50"] = p50;
  if (before) pv.vector["p50_before"] = *before;
  v.performance = pv;
  return v;
}

// The check compares p50_before with the floor, not p50. Keeping p50 at 1.0, well below the usual
// floor of 10, means a mix-up of the two would silence the expected notes.
Objectives measured(double p50_before) { return Objectives{{"p50", 1.0}, {"p50_before", p50_before}}; }

// Members are initialised in the order written, so tmp must stay before root and root before dir.
// Nothing creates dir here: some tests rely on its absence.
class Floors : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"qv-floors-"};
  fs::path root = tmp.path();
  fs::path dir = root / ".quorvane" / "baselines";
};

TEST_F(Floors, DisabledDoesNothing) {
  // An absent path and an empty one must both switch the feature off.
  for (const std::optional<fs::path>& p : {std::optional<fs::path>{}, std::optional<fs::path>{""}}) {
    Baselines b(p);
    EXPECT_FALSE(b.dir());
    EXPECT_FALSE(b.lookup(target()));
    EXPECT_TRUE(b.all().empty());
    EXPECT_EQ(b.check(target(), measured(100)), "");
    EXPECT_FALSE(b.record(target(), accepted(10), Applied::yes));
  }
  EXPECT_FALSE(fs::exists(root / ".quorvane"));
}

TEST_F(Floors, FirstRecordWritesTheSortedFloorsFile) {
  Baselines b(dir);
  // The non-ASCII file name shows that keys are escaped on disk, yet are still found when looked
  // up with the plain UTF-8 name.
  ASSERT_TRUE(b.record(target("src/\u00e4.cpp"), accepted(10), Applied::no));
  std::string text = read_file(dir / "cpp.json");
  // The time stamp varies; check its shape, then the whole text with it in place.
  const std::string tag = "\"recorded\": \"";
  std::size_t at = text.find(tag);
  ASSERT_NE(at, std::string::npos) << text;
  std::string stamp = text.substr(at + tag.size(), 25);
  // A `d` stands for any digit and every other character must match itself, so the offset is
  // always UTC. The length is 10 for the date, 1 for the T, 8 for the time and 6 for the offset:
  // the 25 cut out above.
  const std::string shape = "dddd-dd-ddTdd:dd:dd+00:00";
  // This has to be fatal: substr returns less than 25 characters near the end of the text, and the
  // loop would then index past the stamp.
  ASSERT_EQ(stamp.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == shape[i])
        << stamp;
  EXPECT_EQ(text,
            "{\n"
            "  \"src/\\u00e4.cpp::f\": {\n"
            "    \"applied\": false,\n"
            "    \"file\": \"src/\\u00e4.cpp\",\n"
            "    \"language\": \"cpp\",\n"
            "    \"origin_p50\": 20.0,\n"
            "    \"p50\": 10.0,\n"
            "    \"recorded\": \"" +
                stamp +
                "\",\n"
                "    \"rung\": 3,\n"
                "    \"symbol\": \"f\",\n"
                "    \"transform\": \"reserve\"\n"
                "  }\n"
                "}\n");
  EXPECT_EQ(b.all().size(), 1u);
  EXPECT_EQ(b.all("rust").size(), 0u);
  EXPECT_EQ((*b.lookup(target("src/\u00e4.cpp")))["p50"], 10.0);
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "cpp.json");  // no temporary left
}

TEST_F(Floors, NothingToRecordReadsAndWritesNothing) {
  Verdict rejected = accepted(10);
  rejected.accepted = false;
  Verdict no_perf = accepted(10);
  no_perf.performance.reset();
  // The value is positive and small, so only the tests path can be the reason for refusing it.
  Verdict tests_path = accepted(0.01);
  tests_path.via = "tests";
  tests_path.tests_confirmed = true;
  std::vector<Verdict> cases = {
      rejected,  no_perf, accepted(0), accepted(-1), accepted(std::numeric_limits<double>::quiet_NaN()),
      tests_path};
  Verdict no_p50 = accepted(10);
  no_p50.performance->vector = Objectives{{"p50_before", 3.0}};
  cases.push_back(no_p50);
  Baselines b(dir);
  for (const Verdict& v : cases) EXPECT_FALSE(b.record(target(), v, Applied::yes));
  // Here the target, not the verdict, says that the project's tests did the measuring. Either mark
  // is enough to refuse.
  Target by_tests = target();
  by_tests.verify_mode = "tests";
  EXPECT_FALSE(b.record(by_tests, accepted(10), Applied::yes));
  // Refusals come before any disk work, so not even the directory appears.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Floors, KeepRuleAndAppliedOnlyRises) {
  Baselines b(dir);
  ASSERT_TRUE(b.record(target(), accepted(10, 20, "first"), Applied::no));
  std::string before = read_file(dir / "cpp.json");
  // A tie at 10 does not replace. The origin and transform differ from the stored ones, so a wrong
  // replacement would show in the file's text.
  EXPECT_FALSE(b.record(target(), accepted(10, 30, "tie"), Applied::no));
  EXPECT_FALSE(b.record(target(), accepted(12, 30, "slower"), Applied::no));
  EXPECT_EQ(read_file(dir / "cpp.json"), before);
  // An applied run that is not faster only raises `applied`.
  EXPECT_TRUE(b.record(target(), accepted(11, 99, "later"), Applied::yes));
  Json e = *b.lookup(target());
  EXPECT_EQ(e["applied"], true);
  // The later run's 11 is slower than 10, so its p50, its origin of 99 and its transform are all
  // ignored.
  EXPECT_EQ(e["p50"], 10.0);
  EXPECT_EQ(e["origin_p50"], 20.0);
  EXPECT_EQ(e["transform"], "first");
  EXPECT_EQ(e["recorded"], util::parse_json(before)["src/a.cpp::f"]["recorded"]);
  // With `applied` already true and 11 not below 10 there is nothing to change, hence false.
  EXPECT_FALSE(b.record(target(), accepted(11), Applied::yes));  // already applied
  // A faster floor from a dry run replaces the entry and inherits `applied`.
  Verdict faster = accepted(5, std::nullopt, "faster");
  // Without a correctness verdict the new entry's rung is null. The old rung of 3 and origin of 20
  // must not be carried over, because they belong to the replaced measurement.
  faster.correctness.reset();
  EXPECT_TRUE(b.record(target(), faster, Applied::no));
  e = *b.lookup(target());
  EXPECT_EQ(e["p50"], 5.0);
  EXPECT_EQ(e["applied"], true);
  EXPECT_TRUE(e["origin_p50"].is_null());
  EXPECT_TRUE(e["rung"].is_null());
  EXPECT_EQ(e["transform"], "faster");
}

TEST_F(Floors, CheckNote) {
  // Built before the file exists, so the floors must be read when check is called, not at
  // construction.
  Baselines b(dir);
  write_file(
      dir / "cpp.json",
      "{\"src/a.cpp::f\": {\"applied\": true, \"p50\": 10, \"recorded\": \"2024-05-06T07:08:09+00:00\"},"
      " \"src/a.cpp::dry\": {\"applied\": false, \"p50\": 10},"
      " \"src/a.cpp::undated\": {\"applied\": true, \"p50\": 10.0},"
      " \"src/a.cpp::zero\": {\"applied\": true, \"p50\": 0},"
      " \"src/a.cpp::text\": {\"applied\": true, \"p50\": \"10\"},"
      " \"src/a.cpp::tiny\": {\"applied\": true, \"p50\": 0.0001234567},"
      " \"src/a.cpp::huge\": {\"applied\": true, \"p50\": 1234567.0}}");
  // An empty note means silence. The slowdown is relative to the floor: (12.5 - 10) / 10 is 25.0%,
  // 10.2 is exactly 2% and stays silent, 10.21 is 2.1% and speaks. Floors that are unapplied, zero
  // or not a number give no note, nor does a vector without p50_before. Times are printed with six
  // significant digits, and the date is dropped when the entry has none.
  struct Case {
    const char* symbol;
    Objectives vector;
    std::string note;
  } cases[] = {
      {"f", measured(12.5),
       "regressed vs baseline: proven at 10 ms on 2024-05-06, now 12.5 ms (25.0% slower)"},
      {"f", measured(10 * (1 + 0.02)), ""},  // exactly at the noise floor
      {"f", measured(10.21),
       "regressed vs baseline: proven at 10 ms on 2024-05-06, now 10.21 ms (2.1% slower)"},
      {"f", measured(9), ""},
      {"f", Objectives{{"p50", 50.0}}, ""},
      {"f", Objectives{}, ""},
      {"dry", measured(100), ""},
      {"undated", measured(12.5), "regressed vs baseline: proven at 10 ms, now 12.5 ms (25.0% slower)"},
      {"zero", measured(12.5), ""},
      {"text", measured(12.5), ""},
      {"missing", measured(12.5), ""},
      {"tiny", measured(0.001),
       "regressed vs baseline: proven at 0.000123457 ms, now 0.001 ms (710.0% slower)"},
      {"huge", measured(2469134.0),
       "regressed vs baseline: proven at 1.23457e+06 ms, now 2.46913e+06 ms (100.0% slower)"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.check(target("src/a.cpp", c.symbol), c.vector), c.note) << c.symbol;
  // The project-tests path measures seconds: never compared with a millisecond floor.
  Target by_tests = target();
  // The same key and measurement gave the 25.0% note above, so only the verify mode can silence
  // it.
  by_tests.verify_mode = "tests";
  EXPECT_EQ(b.check(by_tests, measured(12.5)), "");
}

TEST_F(Floors, KeysAndLanguageFiles) {
  Baselines b(dir);
  // An empty language is stored as "unknown", and lookup must map it the same way to find the
  // entry again.
  EXPECT_TRUE(b.record(target("src/a.cpp", "f", ""), accepted(10), Applied::no));
  EXPECT_EQ((*b.lookup(target("src/a.cpp", "f", "")))["language"], "unknown");
  EXPECT_TRUE(fs::exists(dir / "unknown.json"));
  EXPECT_EQ(b.all("unknown").size(), 1u);
  EXPECT_TRUE(b.record(target("./src/a.cpp"), accepted(10), Applied::no));
  EXPECT_TRUE(b.record(target("src/a.cpp"), accepted(10), Applied::no));
  // Three records succeeded, but the one in unknown.json shares the key src/a.cpp::f and does not
  // add a third entry here.
  EXPECT_EQ(b.all().size(), 2u);  // two spellings of one path, two floors
}

TEST_F(Floors, HandEditsSurviveAndUnusableFilesAreKept) {
  Baselines b(dir);
  write_file(dir / "cpp.json",
             "{\"other::g\": {\"p50\": 1.0, \"note\": \"mine\", \"z\": [3, {\"b\": 1, \"a\": 2}]}}");
  // Adding one floor rewrites the file, so foreign entries and unknown fields have to be carried
  // through.
  ASSERT_TRUE(b.record(target(), accepted(10), Applied::no));
  Json all = b.all();
  EXPECT_EQ(all["other::g"]["note"], "mine");
  EXPECT_EQ(all["other::g"]["z"][1].begin().key(), "a");  // sorted at every level

  // The first text is cut off; the other two are valid JSON but not an object, and must be treated
  // alike.
  for (std::string broken :
       {std::string("{\"src/a.cpp::f\": {\"p50\": 10"), std::string("[1, 2]"), std::string("\"text\"")}) {
    write_file(dir / "cpp.json", broken);
    EXPECT_FALSE(b.lookup(target()));
    EXPECT_TRUE(b.all().empty());
    EXPECT_EQ(b.check(target(), measured(100)), "");
    // A p50 of 1 would beat the floor of 10, so the refusal can only come from the state of the
    // file. Writing here would destroy what someone could still repair.
    EXPECT_FALSE(b.record(target(), accepted(1), Applied::yes));
    EXPECT_EQ(read_file(dir / "cpp.json"), broken);
  }
  // An empty file holds nothing to lose.
  write_file(dir / "cpp.json", " \n");
  // Whitespace alone counts as empty, unlike the broken texts above, so recording works again.
  EXPECT_TRUE(b.record(target(), accepted(1), Applied::yes));
  EXPECT_EQ(b.all().size(), 1u);
  // A floors "file" that cannot be read at all is kept too.
  fs::remove(dir / "cpp.json");
  fs::create_directory(dir / "cpp.json");
  EXPECT_FALSE(b.record(target(), accepted(1), Applied::yes));
  EXPECT_TRUE(fs::is_directory(dir / "cpp.json"));
  // The refused record must not leave a temporary file beside the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Not UTF-8: unreadable, so it reads as empty and is never overwritten.
  const std::string stray = "{\"src/a.cpp::f\": {\"p50\": 50.0, \"applied\": true, \"note\": \"\xff\"}}";
  write_file(dir / "rust.json", stray);
  EXPECT_TRUE(b.all("rust").empty());
  Target rust = target();
  rust.language = "rust";
  EXPECT_FALSE(b.lookup(rust));
  EXPECT_FALSE(b.record(rust, accepted(1), Applied::yes));
  EXPECT_EQ(read_file(dir / "rust.json"), stray);
}

TEST_F(Floors, ADamagedFileIsSaidOnceAndNamesWhatIsOff) {
  // The folder case uses create_directory, which needs its parent to exist.
  fs::create_directories(dir);
  const std::string off = "; regression floors are off for cpp until it is fixed or removed";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string said;  // after the file's path; empty: nothing said
  } cases[] = {
      {"cut short", [&] { write_file(dir / "cpp.json", "{\"src/a.cpp::f\": {\"p50\": 1"); },
       " is not valid JSON"},
      {"0xFF bytes", [&] { write_file(dir / "cpp.json", std::string(16, '\xff')); }, " is not valid JSON"},
      {"a list", [&] { write_file(dir / "cpp.json", "[]"); }, " is not valid JSON"},
      {"a folder", [&] { fs::create_directory(dir / "cpp.json"); }, " cannot be read (Is a directory)"},
      {"missing", [] {}, ""},
      {"empty", [&] { write_file(dir / "cpp.json", ""); }, ""},
      {"valid", [&] { write_file(dir / "cpp.json", "{}"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a directory or a file that record wrote;
    // remove_all also accepts a missing path.
    fs::remove_all(dir / "cpp.json");
    c.damage();
    // A new object for each case, since having warned once is remembered and would hide the next
    // case's line.
    Baselines b(dir);
    std::vector<std::string> lines;
    b.set_warning_sink([&](const std::string& line) { lines.push_back(line); });
    // These four calls all meet the same damaged file, yet only one line may come out.
    b.lookup(target());
    b.check(target(), measured(100));
    b.record(target(), accepted(1), Applied::yes);
    b.all();
    if (c.said.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{(dir / "cpp.json").string() + c.said + off});
  }
}

TEST_F(Floors, WriteFailuresReachTheCaller) {
  write_file(root / "plain", "");
  Baselines b(root / "plain" / "baselines");  // a parent that is a regular file, even for root
  // An unreadable floors file makes record return false, but a failed write throws, so the caller
  // can tell a lost floor from one not worth keeping.
  EXPECT_THROW(b.record(target(), accepted(10), Applied::no), OSError);
  EXPECT_FALSE(b.lookup(target()));
}

TEST_F(Floors, ConcurrentRecordsLoseNothing) {
  Baselines b(dir);
  // The 4 × 4 = 16 targets have different keys but share cpp.json. Each record changes the whole
  // file, so two overlapping ones could drop each other's entry unless they are serialised.
  constexpr int THREADS = 4, PER = 4;
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < PER; ++i) {
        Target tg = target("f" + std::to_string(t) + ".cpp", "s" + std::to_string(i));
        EXPECT_TRUE(b.record(tg, accepted(10.0 - i * 0.1), Applied::no));
        (void)b.check(tg, measured(50));
      }
    });
  // All writers must finish before the entries are counted, and a thread still joinable when
  // destroyed would end the program.
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.all().size(), static_cast<std::size_t>(THREADS * PER));
}

}  // namespace
