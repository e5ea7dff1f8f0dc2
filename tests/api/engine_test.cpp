/*
 * Exercises the engine's calls on a single file, its ledger report and the recovery it performs
 * when constructed. Most tests put a source in the fixture's temporary current directory, give
 * script_ the work of the loop, call analyze or optimize, and then compare the returned row, the
 * ledger and the source text. The fixture's engine already exists when a test body starts, so the
 * recovery tests prepare the workspace first and construct further engines to see what a start
 * does. The remaining tests call the include and dropped-flag helpers directly.
 */
#include "api/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/engine_internal.hpp"
#include "api_fixture.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

// own_include appends the source's folder as an -iquote option to parse_flags and compile_flags,
// creating a list that is missing and leaving opt_flags alone. A list that already has the folder,
// as this same -iquote or as -I with the absolute path, is kept as it is.
TEST(OwnInclude, Table) {
  // The folder need not exist, since the path is only made absolute and tidied as text.
  // "sub/./x.cpp" below comes down to this same folder.
  const std::string dir = fs::absolute("sub").lexically_normal().string();
  const std::string own = "-iquote" + dir;
  const std::string as_system = "-I" + dir;
  struct Case {
    const char* name;
    BuildMap build;
    BuildMap want;
  };
  // The two lists are judged separately, so one may gain the option while the other already has
  // it. The comparison is on the exact text of one argument: a relative "-Isub", or "-I" and the
  // folder as two arguments, does not count as present, and the option is added after them.
  const Case cases[] = {
      {"empty", {}, {{"parse_flags", {own}}, {"compile_flags", {own}}}},
      {"present in parse only",
       {{"parse_flags", {"-O2", own}}, {"compile_flags", {"-g"}}},
       {{"parse_flags", {"-O2", own}}, {"compile_flags", {"-g", own}}}},
      {"spelled differently",
       {{"parse_flags", {"-Isub", "-I", dir}}, {"opt_flags", {"-O3"}}},
       {{"parse_flags", {"-Isub", "-I", dir, own}}, {"compile_flags", {own}}, {"opt_flags", {"-O3"}}}},
      // A caller that searches the directory for every include keeps that one search.
      {"present as -I",
       {{"parse_flags", {as_system}}, {"compile_flags", {"-g", as_system}}},
       {{"parse_flags", {as_system}}, {"compile_flags", {"-g", as_system}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that own_include returns a new map and leaves the caller's unchanged.
    BuildMap before = c.build;
    EXPECT_EQ(detail::own_include("sub/./x.cpp", c.build), c.want);
    EXPECT_EQ(c.build, before);
  }
  // A bare file name has no folder part, so the current directory has to stand in for it.
  const std::string cwd = "-iquote" + fs::current_path().lexically_normal().string();
  EXPECT_EQ(detail::own_include("bare.cpp", {}).at("parse_flags"), std::vector<std::string>{cwd});
}

using EngineFacade = testing::ApiFixture;

// The flags of a unit dropped as not known to be safe are named once, each quoted; none, no line.
TEST(DroppedFlags, OneLinePerUnit) {
  using quorvane::adapters::cpp::compile_db::TU;
  const TU none{.file = "/p/a.cpp", .directory = "/p", .flags = {}, .opt_flags = {}};
  TU some = none;
  // "-mllvm" and the value that belongs to it are separate entries, so each gets quotes of its own
  // in the line.
  some.dropped = {"-fpass-plugin=x.so", "-mllvm", "-info-output-file=/outside"};
  EXPECT_EQ(quorvane::api::detail::dropped_flags_line(none), "");
  EXPECT_EQ(quorvane::api::detail::dropped_flags_line(some),
            "quorvane: warning: compile_commands.json: flags of '/p/a.cpp' dropped as not known to be safe: "
            "'-fpass-plugin=x.so' '-mllvm' '-info-output-file=/outside'\n");
}

// Shows what a target holds when there is no database. bare.cc is never written, so all of this
// comes from the path and the defaults.
TEST_F(EngineFacade, TargetOfOneFile) {
  Target seen;
  script_ = [&](Ledger&, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    seen = t;
    // analyze gives the loop no transaction; a loop must test the pointer before it writes.
    EXPECT_EQ(opts.txn, nullptr);
    return std::vector<Verdict>(2);
  };
  EXPECT_EQ(engine().analyze("bare.cc").verdicts.size(), 2u);
  EXPECT_EQ(seen.file, "bare.cc");
  EXPECT_EQ(seen.symbol, "bare");
  EXPECT_EQ(seen.language, "cpp");
  EXPECT_EQ(seen.verify_mode, "harness");
  // The two entries are parse_flags and compile_flags, which own_include creates for an empty
  // build map.
  EXPECT_EQ(seen.build.size(), 2u);
  EXPECT_EQ(engine().config.model, "frontier");
}

// A single file comes back as the row a codebase unit gets: the file as given, the verdicts and the skips.
TEST_F(EngineFacade, OneFileRowHoldsItsSkips) {
  script_ = [](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>& skips) {
    skips = {Skip{.func = "f", .reason = "writes through a parameter"}};
    // This verdict names no function, so it can't displace the skip of f.
    return std::vector<Verdict>(1);
  };
  const CodebaseRow row = engine().analyze("dir/one.cpp");
  EXPECT_EQ(row.file, "dir/one.cpp");
  EXPECT_EQ(row.verdicts.size(), 1u);
  ASSERT_EQ(row.skips.size(), 1u);
  EXPECT_EQ(row.skips[0].func, "f");
  EXPECT_FALSE(row.error.has_value());
}

// A transform that names only the function it rewrites.
class AimedAt final : public engine::Transform {
 public:
  explicit AimedAt(std::string func) : Transform(std::string("t")), func_(std::move(func)) {}
  std::optional<std::string> target_func() const override { return func_; }
  // Offers no rewrite: the scripted loop builds its verdicts itself and needs the transform just
  // for target_func.
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string&) const override {
    return std::nullopt;
  }

 private:
  std::string func_;
};

// Leaves file, function and line at their defaults, so any value found there later was filled in
// by the engine from the candidate's target function.
Verdict aimed(const std::string& func, bool accepted, const std::string& reason) {
  return Verdict{.accepted = accepted,
                 .candidate = Candidate{.transform = std::make_shared<AimedAt>(func)},
                 .reason = reason};
}

// Each verdict names its file, function and the line the definition starts on; a function with a shown
// verdict is not also a skip, while one whose only verdict the report hides keeps its skip.
TEST_F(EngineFacade, VerdictsNameTheirPlaceAndOutrankTheirFunctionsSkips) {
  // Counting lines in this text gives the expected places: the include is 1, fill is 2, the
  // comment is 4, tick starts on 5 with its brace on 6, and keep is on 9. The comment above tick
  // must not be taken for its start.
  write_file(
      "hot.cpp",
      "#include <vector>\nint fill(int n) { return n; }\n\n// tick\nint tick(int n)\n{\n  return n + 1;\n}\n"
      "int keep(int n) { return n; }\n");
  // The definitions have to be located in the source, which needs the real adapters instead of the
  // fixture's empty set.
  wire_ = true;
  script_ = [](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>& skips) {
    skips = {Skip{.func = "tick", .reason = "touches non-const file-scope global 'g'"},
             Skip{.func = "keep", .reason = "does I/O"}, Skip{.func = "other", .reason = "no harness"}};
    // One verdict of each kind: accepted, rejected and shown, rejected for a reason that the
    // report hides, and one without a candidate, for which no place can be found.
    return std::vector<Verdict>{aimed("tick", true, "accepted"), aimed("fill", false, "slower"),
                                aimed("keep", false, "precondition_failed"), Verdict{}};
  };
  const CodebaseRow row = engine().analyze("hot.cpp");
  ASSERT_EQ(row.verdicts.size(), 4u);
  // The last pair is the verdict without a candidate, whose function and file stay empty and whose
  // line stays 0.
  const std::pair<std::string, int> want[] = {{"tick", 5}, {"fill", 2}, {"keep", 9}, {"", 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(row.verdicts[i].function, want[i].first) << i;
    EXPECT_EQ(row.verdicts[i].line, want[i].second) << i;
    EXPECT_EQ(row.verdicts[i].file, want[i].first.empty() ? "" : "hot.cpp") << i;
  }
  std::vector<std::string> skipped;
  for (const Skip& s : row.skips) skipped.push_back(s.func);
  // tick loses its skip to its shown verdict. keep retains its own because its verdict is hidden;
  // dropping both would leave the function unmentioned. other has no verdict at all.
  EXPECT_EQ(skipped, (std::vector<std::string>{"keep", "other"}));
}

// For a single file the missing adapter is an exception that reaches the caller, where a codebase
// run turns it into an error row.
TEST_F(EngineFacade, UnknownSuffixRunsNoLoop) {
  bool ran = false;
  script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    ran = true;
    return std::vector<Verdict>{};
  };
  EXPECT_THROW(engine().optimize("X.C", Apply::yes), ValueError);
  EXPECT_FALSE(ran);
}

// Each call wires its adapters from the configuration it runs with, so their runner has its policy; a cap of
// 0 is the default one, and a file no adapter takes wires nothing.
TEST_F(EngineFacade, EachCallSetsTheSandboxPolicy) {
  struct Case {
    const char* file;
    bool sandbox;
    int mem_mb;
    bool want_enabled;
    int want_mem_mb;
  };
  // The order matters for the last row: its values are those of the row before. language_of throws
  // for ".C" before the resolver assigns wired, so the enabled policy with 512 is still there,
  // although the configuration asked for disabled and 1024.
  const Case cases[] = {
      {"a.cpp", false, 2048, false, 2048},
      {"a.cpp", true, 0, true, 2048},
      {"a.cpp", true, 512, true, 512},
      {"a.C", false, 1024, true, 512},
  };
  // Starts with a value so that the checks in the loop can read it even if a call were to wire
  // nothing.
  std::optional<runtime::RunPolicy> wired = runtime::RunPolicy{};
  seams().resolver = [&](const std::string& file, const engine::Config& config, const runtime::Budget*) {
    language_of(file);
    wired = dynamic_cast<const runtime::SandboxRunner&>(*detail::runner_for(config)).policy();
    return engine::AdapterSet{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mem_mb));
    engine().config.sandbox = c.sandbox;
    engine().config.sandbox_mem_mb = c.mem_mb;
    // The ".C" row is expected to throw; the error is swallowed so that the policy can still be
    // compared.
    try {
      engine().analyze(c.file);
    } catch (const ValueError&) {
    }
    EXPECT_EQ(wired->isolation == runtime::IsolationPolicy::enabled, c.want_enabled);
    EXPECT_EQ(wired->mem_mb, c.want_mem_mb);
  }
}

// Each mode: where ledger rows go, whether a transaction exists, what the source holds afterwards.
TEST_F(EngineFacade, AnalyzeDryRunAndApply) {
  write_file("a.cpp", "old");
  // The same script serves the three modes: it records one row and writes only if it is given a
  // transaction, so any difference in the files comes from the mode.
  script_ = [](Ledger& ledger, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    Episode ep;
    ledger.record(ep);
    if (opts.txn) opts.txn->write(t.file, "new");
    return std::vector<Verdict>(1);
  };
  engine().analyze("a.cpp");
  // analyze hands the loop a ledger that accepts rows, but nothing of it reaches the disk.
  EXPECT_FALSE(fs::exists("ledger.jsonl"));
  EXPECT_EQ(read_file("a.cpp"), "old");

  engine().optimize("a.cpp", Apply::no);
  EXPECT_TRUE(fs::exists("ledger.jsonl"));
  EXPECT_EQ(read_file("a.cpp"), "old");

  engine().optimize("a.cpp", Apply::yes, {.backup = Backup::no});
  EXPECT_EQ(read_file("a.cpp"), "new");
  auto r = engine().report();
  // The two optimize calls each left a row, and analyze left none. The sum is compared because how
  // a default episode is classed does not matter here.
  EXPECT_EQ(r["accepted"].get<int>() + r["rejected"].get<int>(), 2);
}

// What would fail the run's first row or its first write is named before the loop does any work.
TEST_F(EngineFacade, ALedgerOrTargetThatCannotBeWrittenIsRefusedBeforeTheLoop) {
  write_file("a.cpp", "old");
  int loops = 0;
  script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    ++loops;
    return std::vector<Verdict>{};
  };
  struct Case {
    std::string name, file;
    Apply apply;
    std::string why;
  } cases[] = {
      {"a ledger in the way", "a.cpp", Apply::no, "cannot open ledger.jsonl for appending: Is a directory"},
      {"a target that is not there", "sub/../gone.cpp", Apply::yes,
       "--apply: cannot write sub/../gone.cpp: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the directory left by the first case; otherwise the second would be refused for its
    // ledger and never reach the check of the target.
    fs::remove_all("ledger.jsonl");
    // Opening a directory for appending fails with "Is a directory" whatever the user's rights
    // are, which a file without write permission would not guarantee.
    if (c.apply == Apply::no) fs::create_directories("ledger.jsonl");
    try {
      engine().optimize(c.file, c.apply);
      ADD_FAILURE() << "ran";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.why);
    }
  }
  EXPECT_EQ(loops, 0);
  fs::remove_all("ledger.jsonl");
  engine().analyze("a.cpp");  // analyze keeps no ledger: nothing to check
  EXPECT_EQ(loops, 1);
}

TEST_F(EngineFacade, LoopThatWritesThenThrowsRestoresAndRethrowsSameException) {
  write_file("a.cpp", "old");
  const ValueError* thrown = nullptr;
  script_ = [&](Ledger&, const Target& t, const LoopOptions& opts,
                std::vector<Skip>&) -> std::vector<Verdict> {
    opts.txn->write(t.file, "new");
    throw ValueError("boom");
  };
  try {
    engine().optimize("a.cpp", Apply::yes);
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    // The pointer only marks that the handler ran. The exception is gone once the handler ends, so
    // it may be compared with null afterwards but not read.
    thrown = &e;
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_NE(thrown, nullptr);
  EXPECT_EQ(read_file("a.cpp"), "old");
  // The outcome of the rollback is kept on the engine because the call itself ended in an
  // exception and could return nothing.
  ASSERT_TRUE(engine().last_rollback());
  EXPECT_TRUE(engine().last_rollback()->failed.empty());
  EXPECT_EQ(engine().last_rollback()->restored.size(), 1u);
}

TEST_F(EngineFacade, StopAfterTheLoopsLastCheckIsNeverCommitted) {
  write_file("a.cpp", "old");
  script_ = [](Ledger&, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    opts.txn->write(t.file, "new");
    return std::vector<Verdict>(1);
  };
  // Runs after the loop has returned and before the commit, a moment at which the loop can no
  // longer notice a stop. The engine has to look once more, or the write would stay.
  seams().before_commit = [] { request_interrupt(); };
  EXPECT_THROW(engine().optimize("a.cpp", Apply::yes), Interrupted);
  EXPECT_EQ(read_file("a.cpp"), "old");
}

TEST_F(EngineFacade, FileChangedBySomeoneElseBeforeRollbackIsReported) {
  write_file("a.cpp", "old");
  script_ = [](Ledger&, const Target& t, const LoopOptions& opts,
               std::vector<Skip>&) -> std::vector<Verdict> {
    opts.txn->write(t.file, "new");
    // Rollback finds "theirs" where the transaction had left "new". Putting "old" back would
    // destroy the other edit, so the file is left alone and listed under failed.
    write_file(t.file, "theirs");
    throw ApplyError("stale");
  };
  EXPECT_THROW(engine().optimize("a.cpp", Apply::yes), ApplyError);
  EXPECT_EQ(read_file("a.cpp"), "theirs");
  ASSERT_TRUE(engine().last_rollback());
  ASSERT_EQ(engine().last_rollback()->failed.size(), 1u);
  EXPECT_EQ(engine().last_rollback()->failed[0].path, "a.cpp");
}

TEST_F(EngineFacade, ReportSkipsLinesThatAreNotJson) {
  write_file("ledger.jsonl",
             "{\"transform\": \"reserve\", \"accepted\": true}\nnot json\n{\"transform\": \"x\", "
             "\"accepted\": false}\n");
  auto r = engine().report();
  // The unreadable line is ignored and does not raise "skipped", which counts verdicts. Rows
  // without a reason are classed by accepted alone. Comparing the dump also fixes the order of the
  // keys.
  EXPECT_EQ(r.dump(), R"({"accepted":1,"rejected":1,"skipped":0,"accepted_transforms":["reserve"]})");
}

// A skip is counted apart: nothing was said against the rewrite.
TEST_F(EngineFacade, ReportCountsSkipsApartFromRejections) {
  // Rows a and c have different reasons that both begin with "skipped", so they make the 2; b is
  // the rejection and d the acceptance.
  write_file("ledger.jsonl",
             "{\"transform\": \"a\", \"accepted\": false, \"reason\": \"skipped_unverifiable\"}\n"
             "{\"transform\": \"b\", \"accepted\": false, \"reason\": \"slower\"}\n"
             "{\"transform\": \"c\", \"accepted\": false, \"reason\": \"skipped(fast)\"}\n"
             "{\"transform\": \"d\", \"accepted\": true, \"reason\": \"accepted\"}\n");
  EXPECT_EQ(engine().report().dump(),
            R"({"accepted":1,"rejected":1,"skipped":2,"accepted_transforms":["d"]})");
}

// Before the first run there is no ledger, and the report is one of zeros with all its keys
// instead of an error.
TEST_F(EngineFacade, ReportOnMissingLedger) {
  EXPECT_EQ(engine().report().dump(), R"({"accepted":0,"rejected":0,"skipped":0,"accepted_transforms":[]})");
}

// What a run killed with a variant in a source file leaves in the workspace: the variant in the file and the
// original saved beside a digest of the variant.
void leave_swap(const fs::path& record, const std::string& file, const std::string& original,
                const std::string& variant) {
  // The digest lets a later start check that the file still holds the variant before it overwrites
  // it with the original.
  const nlohmann::ordered_json j{
      {"path", file}, {"variant_sha1", util::sha1_hex(variant)}, {"original", original}};
  write_file(record, j.dump());
}

TEST_F(EngineFacade, StartRestoresWhatAKilledRunLeftSwapped) {
  // The byte order mark and the CRLF line ends must survive the trip through the JSON record,
  // since restoring has to give back the same bytes.
  const std::string original = "\xEF\xBB\xBFint f() {\r\n  return 1;\r\n}\r\n";
  const std::string variant = "int f() {\n  return 2;\n}\n";
  const fs::path ws = dir_.path() / ".quorvane";
  const fs::path swaps = ws / "swaps";
  const std::string killed = (dir_.path() / "killed.cpp").string();
  write_file(killed, variant);
  // An unusual mode, so a restore that recreated the file with default permissions would show.
  fs::permissions(killed, fs::perms(0754));
  leave_swap(swaps / "a.json", killed, original, variant);
  // Leftovers it cannot use: edited since, not JSON, a write that fails, a relative name not found here.
  const std::string edited = (dir_.path() / "edited.cpp").string();
  write_file(edited, "edited\n");
  leave_swap(swaps / "b.json", edited, original, variant);
  write_file(swaps / "c.json", "{not json");
  // A plain file used as a folder makes the write to plain/x.cpp fail whichever user runs the
  // test.
  write_file(dir_.path() / "plain", "a file, not a directory");
  leave_swap(swaps / "d.json", (dir_.path() / "plain" / "x.cpp").string(), original, variant);
  leave_swap(swaps / "e.json", "gone.cpp", original, variant);

  // The constructor does the recovery; the fixture's own engine was built before these records
  // existed.
  Engine started;
  EXPECT_EQ(read_file(killed), original);
  EXPECT_EQ(fs::status(killed).permissions() & fs::perms::mask, fs::perms(0754));
  EXPECT_FALSE(fs::exists(swaps / "a.json"));
  EXPECT_EQ(started.swap_recovery().restored, 1);
  ASSERT_EQ(started.swap_recovery().kept.size(), 4u);
  // The messages follow the record names from b.json to e.json, so each index below belongs to one
  // known leftover.
  const auto& kept = started.swap_recovery().kept;
  EXPECT_NE(kept[0].find("edited.cpp changed since"), std::string::npos) << kept[0];
  EXPECT_NE(kept[1].find("c.json"), std::string::npos) << kept[1];
  EXPECT_NE(kept[2].find("x.cpp not restored"), std::string::npos) << kept[2];
  EXPECT_NE(kept[3].find("gone.cpp is not found"), std::string::npos) << kept[3];
  EXPECT_EQ(read_file(edited), "edited\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "gone.cpp"));
  // Records that could not be used stay on disk, because each may hold the last copy of an
  // original.
  for (const char* left : {"b.json", "c.json", "d.json", "e.json"})
    EXPECT_TRUE(fs::exists(swaps / left)) << left;
}

TEST_F(EngineFacade, StartWithNothingSavedOrAProjectInUseNeitherWaitsNorWrites) {
  const fs::path ws = dir_.path() / ".quorvane";
  fs::create_directories(ws / "swaps");
  Engine empty;
  EXPECT_EQ(empty.swap_recovery().restored, 0);
  EXPECT_TRUE(empty.swap_recovery().kept.empty());
  EXPECT_FALSE(fs::exists(ws / "swap.lock"));  // nothing saved: not even the lock is taken

  // Another process in the middle of a swap holds the project's lock file: its saved copy is its own.
  const std::string file = (dir_.path() / "busy.cpp").string();
  write_file(file, "variant\n");
  leave_swap(ws / "swaps" / "a.json", file, "original\n", "variant\n");
  // The lock is held by a separate process, as with a real run. The child leaves through _exit, so
  // it does not go on to run the test framework's code.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((ws / "swap.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // Bounded wait for the child to hold the lock.
  bool locked = false;
  // Up to 500 tries with 10,000 microseconds between them, about five seconds in total.
  for (int i = 0; i < 500 && !locked; ++i) {
    const int fd = ::open((ws / "swap.lock").c_str(), O_RDWR | O_CLOEXEC);
    // Failing to take the lock without waiting is the sign that the child has it. Before the child
    // creates the file, open fails and the loop goes on.
    locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    // If this probe got the lock itself, closing the descriptor gives it back, so the child
    // waiting in flock can proceed.
    if (fd >= 0) ::close(fd);
    if (!locked) ::usleep(10000);
  }
  ASSERT_TRUE(locked);
  // The child pauses until it is killed, so a constructor that waited for the lock would hang
  // here.
  Engine busy;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(busy.swap_recovery().restored, 0);
  // The saved copy belongs to the running process, so the start leaves it and gives a single
  // message.
  ASSERT_EQ(busy.swap_recovery().kept.size(), 1u);
  EXPECT_NE(busy.swap_recovery().kept[0].find("a run in progress"), std::string::npos);
  EXPECT_EQ(read_file(file), "variant\n");

  // Once the run has gone the next start restores it.
  Engine later;
  // The child was killed and reaped above, and a flock lock ends with its holder, so the record is
  // now free to be used although the lock file still exists.
  EXPECT_EQ(later.swap_recovery().restored, 1);
  EXPECT_EQ(read_file(file), "original\n");
}

}  // namespace
}  // namespace quorvane::api
