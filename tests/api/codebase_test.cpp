/*
 * Runs Engine::optimize_codebase over small databases of files in a temporary directory, with the
 * loader, the archiver and the loop replaced through the engine's seams. A test calls units() to
 * write the sources and fill tus_, then sets script_, which plays the loop for one unit, and looks
 * at the rows, the callbacks and the files left on disk. units() installs its own loader and
 * archiver, so a test that replaces either must do so after calling it. With more than one job the
 * scripts may run on worker threads, so what they share there is behind a mutex or atomic, while
 * the sequential tests use plain variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/link_inputs.hpp"
#include "api_fixture.hpp"
#include "engine/progress.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

using adapters::cpp::compile_db::TU;
using testutil::read_file;
using testutil::write_file;

using Runner = std::shared_ptr<const runtime::ProcessRunner>;

// Adds a database to the fixture: the loader seam hands the engine a copy of tus_, whatever path
// the call names, so the "cc" passed by most tests need not exist.
class Codebase : public testing::ApiFixture {
 protected:
  // Starts the database afresh and rewrites the sources, so a loop over cases can call it again to
  // undo earlier writes. The text holds the name, "old a.cpp" for a.cpp, which lets a test tell a
  // restored file from a mixed-up one.
  void units(std::vector<std::string> files) {
    tus_.clear();
    for (auto& f : files) {
      write_file(f, "old " + f);
      tus_.push_back(TU{.file = (dir_.path() / f).string(),
                        .directory = dir_.str(),
                        .flags = {"-I."},
                        .opt_flags = {"-O2"}});
    }
    // tus_ is read when the engine loads, not here, so a test may still change a unit's flags or
    // compiler, or append units, after this call.
    seams().loader = [this](const std::string&, const runtime::ProcessRunner&) { return tus_; };
    // nullopt means that the unit has no archive to link with; tests about link inputs put their
    // own archiver here.
    seams().archiver = [](const Runner&, const std::shared_ptr<const std::vector<TU>>&, const std::string&) {
      return std::optional<std::string>{};
    };
  }
  // Rows are expected in this order, which is why tests compare rows[i] with tus_[i].
  std::vector<TU> tus_;
};

// Every unit is reported once, in order, on the calling thread, in both schedules.
TEST_F(Codebase, OnDoneInOrderOnCallingThreadBothSchedules) {
  // Five units at three jobs leave more units than jobs, so completion order can differ from
  // database order and the ordered reports have to be arranged by the engine.
  units({"a.cpp", "b.cpp", "c.cpp", "d.cpp", "e.cpp"});
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::vector<int> seen;
    const auto me = std::this_thread::get_id();
    auto rows =
        engine().optimize_codebase("cc", {.jobs = jobs, .on_done = [&](int i, int total, const CodebaseRow&) {
                                            // Because the callback is expected on the calling
                                            // thread, seen is filled without a lock even when the
                                            // units run in parallel.
                                            EXPECT_EQ(std::this_thread::get_id(), me);
                                            EXPECT_EQ(total, 5);
                                            // The index passed to on_done counts from 1, so five
                                            // units give 1 to 5.
                                            seen.push_back(i);
                                          }});
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    ASSERT_EQ(rows.size(), 5u);
    // The third row belongs to the third unit of the database, whichever worker finished first.
    EXPECT_EQ(rows[2].file, tus_[2].file);
  }
}

// Each decision's stages reach on_step while the unit runs, named with the unit, in both schedules; a run
// without on_step reports nothing.
TEST_F(Codebase, DecisionStepsArriveWhileTheUnitRuns) {
  // The script opens a decision, moves it to checking and ends it, so three steps are expected.
  // The first, "building", has no call of its own: it comes from constructing the Decision.
  units({"a.cpp", "b.cpp", "c.cpp"});
  script_ = [](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    progress::Decision d("f", "reserve");
    progress::stage(progress::CHECKING);
    d.end("ACCEPT");
    return std::vector<Verdict>{};
  };
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    // Steps may come from several workers while on_done runs on the caller, so both callbacks take
    // this lock before touching the maps.
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> seen;  // unit -> its steps
    std::set<std::string> done_before;                     // units whose steps came before their end
    engine().optimize_codebase(
        "cc", {.jobs = jobs,
               .on_done =
                   [&](int, int, const CodebaseRow& row) {
                     std::lock_guard g(mu);
                     // Reading the count inside on_done is what proves the timing: steps handed
                     // over only after the unit's report would leave fewer than 3 here, although
                     // the final lists would look the same.
                     if (seen[row.file].size() == 3) done_before.insert(row.file);
                   },
               .on_step =
                   [&](const std::string& file, const progress::Step& s) {
                     std::lock_guard g(mu);
                     // A step carries either a stage or an outcome, so joining the two gives "f
                     // reserve checking" for a stage and "f reserve ACCEPT" for the end.
                     seen[file].push_back(s.function + " " + s.transform + " " + s.stage + s.outcome);
                   }});
    ASSERT_EQ(seen.size(), 3u);
    for (const TU& tu : tus_) {
      EXPECT_EQ(seen[tu.file],
                (std::vector<std::string>{"f reserve building", "f reserve checking", "f reserve ACCEPT"}))
          << tu.file;
      EXPECT_TRUE(done_before.count(tu.file)) << tu.file;
    }
  }
}

// Every worker's unit is loaded and archived under the call's policy, and its set wired from the call's
// configuration.
TEST_F(Codebase, WorkersRunUnderTheCallsSandboxPolicy) {
  // units() has to come first, since the loader and archiver set below replace the ones it
  // installs.
  units({"a.cpp", "b.cpp", "c.cpp", "d.cpp"});
  engine().config.sandbox = false;
  // 768 differs from the default cap of 2048, so a runner built from a default configuration
  // instead of the call's would be counted as wrong.
  engine().config.sandbox_mem_mb = 768;
  std::atomic<int> wrong{0};
  // Counts mismatches in an atomic because workers call it concurrently. The cast is to a
  // reference, so a runner of another type throws std::bad_cast instead of passing unnoticed.
  auto check = [&](const runtime::ProcessRunner& runner) {
    const auto p = dynamic_cast<const runtime::SandboxRunner&>(runner).policy();
    if (p.isolation == runtime::IsolationPolicy::enabled || p.mem_mb != 768) ++wrong;
  };
  seams().loader = [&](const std::string&, const runtime::ProcessRunner& runner) {
    check(runner);
    return tus_;
  };
  seams().archiver = [&](const Runner& runner, const std::shared_ptr<const std::vector<TU>>&,
                         const std::string&) {
    check(*runner);
    return std::optional<std::string>{};
  };
  script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    return std::vector<Verdict>{};
  };
  // The fixture's resolver would return an empty adapter set; this one wires the real registry
  // from the configuration it receives, after checking the runner that the same configuration
  // yields.
  seams().resolver = [&](const std::string& file, const engine::Config& config,
                         const runtime::Budget* run_share) {
    check(*detail::runner_for(config));
    return detail::wire(file, config, run_share).set;
  };
  engine().config.model = "rules";
  EXPECT_EQ(engine().optimize_codebase("cc", {.jobs = 3}).size(), 4u);
  EXPECT_EQ(wrong.load(), 0);
}

// Follows one database entry into the target's build map. flags become compile_flags, opt_flags
// stay whole, and the archive path becomes link_inputs. parse_flags take the plain flags plus the
// target option: from "-I." and "-O2 -mavx2" the parse gets "-I. -mavx2", without the optimization
// level.
TEST_F(Codebase, UnitTargetBuildMap) {
  units({"a.cpp"});
  tus_[0].opt_flags = {"-O2", "-mavx2"};
  // The unit's compiler as the database names it, from a folder that never counts.
  tus_[0].compiler = "/opt/unknown/bin/g++";
  // The path is only carried as text into the target; nothing links in this test, so the archive
  // need not exist.
  seams().archiver = [](const Runner&, const std::shared_ptr<const std::vector<TU>>&, const std::string&) {
    return std::optional<std::string>{"/x.a"};
  };
  Target seen;
  script_ = [&](Ledger&, const Target& t, const LoopOptions&, std::vector<Skip>& skips) {
    seen = t;
    // This skip has no parse stage, so it stays in the row's skips and does not turn into the
    // row's error.
    skips.push_back(Skip{});
    return std::vector<Verdict>{};
  };
  auto rows = engine().optimize_codebase("cc");
  // The symbol is the file name without folder and suffix, a.cpp giving "a"; other tests rely on
  // this to tell units apart in their scripts.
  EXPECT_EQ(seen.symbol, "a");
  // The parse reads the unit for its own target.
  EXPECT_EQ(seen.build.at("parse_flags"), (std::vector<std::string>{"-I.", "-mavx2"}));
  EXPECT_EQ(seen.build.at("compile_flags"), std::vector<std::string>{"-I."});
  EXPECT_EQ(seen.build.at("opt_flags"), (std::vector<std::string>{"-O2", "-mavx2"}));
  EXPECT_EQ(seen.build.at("link_inputs"), std::vector<std::string>{"/x.a"});
  // The checks build with this machine's driver of that name.
  EXPECT_EQ(seen.build.at("cxx"), std::vector<std::string>{adapters::cpp::build::entry_driver("g++")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].error);
  EXPECT_EQ(rows[0].skips.size(), 1u);
}

// Every unit's target carries the database's folder, absolute, from which its diffs name files outside a
// git work tree; the workers of a parallel run each see it.
TEST_F(Codebase, UnitTargetsCarryTheDatabasesFolder) {
  // The loader ignores the path, so the proj folder is never created; the expected folder follows
  // from the path text and the current directory alone.
  units({"a.cpp", "b.cpp", "c.cpp"});
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    std::mutex mu;
    std::set<std::string> seen;
    script_ = [&](Ledger&, const Target& t, const LoopOptions&, std::vector<Skip>&) {
      std::lock_guard g(mu);
      seen.insert(t.database_dir);
      return std::vector<Verdict>{};
    };
    // A relative path with a detour: "build/.." cancels out and the current directory is put in
    // front, leaving the fixture directory followed by "proj".
    engine().optimize_codebase("proj/build/../compile_commands.json", {.jobs = jobs});
    // Comparing the whole set shows that the three units agree; one unit with an empty or relative
    // folder would add a second element.
    EXPECT_EQ(seen, std::set<std::string>{(dir_.path() / "proj").string()});
  }
}

// An ordinary exception from one unit becomes that row's error, written as type, colon and
// message, and the remaining units still run. ApplyError is treated differently and ends the run,
// as a later test shows.
TEST_F(Codebase, ErrorRowsAndTheRunGoesOn) {
  units({"a.cpp", "b.cpp", "c.C", "d.cpp"});
  script_ = [](Ledger&, const Target& t, const LoopOptions&, std::vector<Skip>&) -> std::vector<Verdict> {
    if (t.symbol == "a") throw ValueError("boom");
    if (t.symbol == "b") throw ValueError("");
    return std::vector<Verdict>(1);
  };
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    auto rows = engine().optimize_codebase("cc", {.jobs = jobs});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].error, "ValueError: boom");
    // An empty message still leaves the type in front, so the error is set and the row can't be
    // mistaken for a successful one.
    EXPECT_EQ(rows[1].error, "ValueError: ");
    // The suffix is compared with its case, so ".C" has no adapter although ".cpp" has one. The
    // refusal becomes a row like any other unit error.
    EXPECT_EQ(rows[2].error, "ValueError: no language adapter registered for '.C'");
    EXPECT_FALSE(rows[3].error);
    EXPECT_EQ(rows[3].verdicts.size(), 1u);
    EXPECT_TRUE(rows[0].verdicts.empty());
  }
}

// A unit that does not compile is an error row with the compiler's first error; a rule's refusal at a site,
// which shares the parse stage but names a function, stays a skip.
TEST_F(Codebase, AUnitThatDoesNotCompileIsAnErrorRow) {
  // Both units report a skip of stage "parse". What separates them is func: "bad.cpp" is the
  // unit's own file name, while "fill" is a function inside the unit.
  units({"bad.cpp", "alias.cpp"});
  write_file("bad.cpp", "int f() {\n  return 1\n}\n");
  script_ = [](Ledger&, const Target& t, const LoopOptions&,
               std::vector<Skip>& skips) -> std::vector<Verdict> {
    if (t.symbol == "bad") skips.push_back({.func = "bad.cpp", .reason = "expected ';'", .stage = "parse"});
    if (t.symbol == "alias")
      skips.push_back({.func = "fill", .reason = "Vec is named through an alias", .stage = "parse"});
    return {};
  };
  auto rows = engine().optimize_codebase("cc", {});
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].error);
  EXPECT_EQ(*rows[0].error,
            (dir_.path() / "bad.cpp").string() + ":2:11: error: expected ';' after return statement");
  // The skip that revealed the failed compile is absorbed into the error, so the same problem is
  // not reported twice.
  EXPECT_TRUE(rows[0].skips.empty());
  // unsupported is kept for files without an adapter; a C++ unit that fails to compile does have
  // one.
  EXPECT_FALSE(rows[0].unsupported);
  EXPECT_FALSE(rows[1].error);
  ASSERT_EQ(rows[1].skips.size(), 1u);
  EXPECT_EQ(rows[1].skips[0].func, "fill");
}

// A source of another language in the database gets the row any file without an adapter gets.
TEST_F(Codebase, SourceOfAnotherLanguageGetsARow) {
  // The C file is never written to disk: its row comes from the name alone, and follows those of
  // the C++ units.
  units({"a.cpp"});
  const std::string c_file = (dir_.path() / "x.c").string();
  seams().loader = [this, c_file](const std::string&, const runtime::ProcessRunner&) {
    return adapters::cpp::compile_db::Database(tus_, {c_file});
  };
  // Recorded without a lock because a call that gives no jobs runs its units on the calling
  // thread.
  std::vector<std::vector<std::string>> archived;
  seams().archiver = [&](const Runner&, const std::shared_ptr<const std::vector<TU>>& all,
                         const std::string&) {
    std::vector<std::string> files;
    for (const auto& tu : *all) files.push_back(tu.file);
    archived.push_back(files);
    return std::optional<std::string>{};
  };
  auto rows = engine().optimize_codebase("cc");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].error);
  EXPECT_EQ(rows[1].file, c_file);
  EXPECT_EQ(rows[1].error, "ValueError: no language adapter registered for '.c'");
  // Both this row and a failed unit carry an error text; this flag lets a caller tell a file it
  // cannot handle from one that went wrong.
  EXPECT_TRUE(rows[1].unsupported);
  EXPECT_FALSE(rows[0].unsupported);
  // It is never a member of a C++ unit's archive.
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0], std::vector<std::string>{tus_[0].file});
}

// Archives are made only for units whose candidates reach a link; the others compile nothing at all.
TEST_F(Codebase, OnlyAUnitThatLinksBuildsAnArchive) {
  // Runs the real archiver over a fake process runner and counts the commands. The archiver's
  // result is put into link_inputs unresolved, and the compiles start when a script resolves it.
  std::filesystem::create_directories(dir_.path() / "tmp");
  // Points temporary files into the fixture's fresh directory, so the counts below do not depend
  // on objects left by other runs.
  testutil::EnvGuard tmpdir("TMPDIR", (dir_.path() / "tmp").c_str());
  // The compiler's identity is process-wide state. It is reset here so that it is asked of the
  // fake, and again at the end so that the fake's "clang 14" does not reach later tests.
  adapters::cpp::build::testing::reset_compiler_identity();
  units({"a.cpp", "b.cpp", "c.cpp"});
  std::mutex m;
  std::vector<std::vector<std::string>> calls;
  const auto fake =
      testutil::shared_fake([&](const std::vector<std::string>& cmd, const runtime::RunOptions&) {
        std::lock_guard lock(m);
        calls.push_back(cmd);
        if (cmd.size() > 1 && cmd[1] == "--version") return runtime::RunResult{"clang 14", "", 0, false};
        if (cmd[0] == "ar") {
          write_file(cmd[3], "archive");  // ar --thin rcs <archive> <members>
          return runtime::RunResult{};
        }
        // Besides recording the command, the fake creates the files that it names: the object
        // after -o and the dependency list after -MF. The bound i + 1 keeps the value after an
        // option inside the command.
        for (std::size_t i = 0; i + 1 < cmd.size(); ++i) {
          if (cmd[i] == "-o") write_file(cmd[i + 1], "object");
          if (cmd[i] == "-MF") write_file(cmd[i + 1], "x.o: x.cpp\n");
        }
        return runtime::RunResult{};
      });
  // The real archiver, its compiles and archiver through the fake.
  seams().archiver = [real = detail::Seams::real().archiver, fake](
                         const Runner&, const std::shared_ptr<const std::vector<TU>>& all,
                         const std::string& file) { return real(fake, all, file); };
  // Counts successful resolutions, so the command counts below can't be met by a run in which unit
  // c never asked for its archive.
  std::atomic<int> links{0};
  // The pass without a link goes first: nothing has been built yet, so its count of zero compiles
  // can't be due to objects made by the other pass.
  for (bool c_links : {false, true}) {
    SCOPED_TRACE(c_links);
    calls.clear();
    script_ = [&](Ledger&, const Target& t, const LoopOptions&, std::vector<Skip>&) {
      // Standing in for a candidate's build: the link is where the archive is asked for.
      if (c_links && t.symbol == "c") {
        // at() throws if the target has no link_inputs at all, so a unit that lost its archive
        // entry can't pass as one that did not link.
        auto inputs = adapters::cpp::build::resolve_link_inputs(t.build.at("link_inputs"));
        if (inputs.size() == 1) ++links;
      }
      return std::vector<Verdict>{};
    };
    engine().optimize_codebase("cc", {.jobs = 2});
    int compiles = 0, archives = 0;
    // Compiler version queries are recorded too, but they are neither "ar" nor carry "-c", so they
    // count as neither. With c linking, three units minus c itself leave two objects and one
    // archive.
    for (const auto& c : calls) {
      if (c[0] == "ar") ++archives;
      if (std::find(c.begin(), c.end(), "-c") != c.end()) ++compiles;
    }
    EXPECT_EQ(archives, c_links ? 1 : 0);
    EXPECT_EQ(compiles, c_links ? 2 : 0);  // the objects of a and b
  }
  EXPECT_EQ(links.load(), 1);
  adapters::cpp::build::testing::reset_compiler_identity();
}

// An ApplyError in unit `bad` of five: earlier units reported, nothing returned, every write restored.
TEST_F(Codebase, ApplyErrorEndsTheRunAndRestoresEveryWrite) {
  struct Case {
    int jobs;
    int bad;
  };
  // In the sequential case u3 fails with two units still waiting; in the parallel one u4 fails
  // while the other worker may already have taken u5.
  for (Case c : {Case{1, 3}, Case{2, 4}}) {
    SCOPED_TRACE(c.jobs);
    units({"u1.cpp", "u2.cpp", "u3.cpp", "u4.cpp", "u5.cpp"});
    std::mutex m;
    std::set<std::string> started;
    script_ = [&](Ledger&, const Target& t, const LoopOptions& opts,
                  std::vector<Skip>&) -> std::vector<Verdict> {
      {
        std::lock_guard<std::mutex> g(m);
        started.insert(t.symbol);
      }
      // The write comes before the throw, so the failing unit has a change of its own to be
      // undone, along with those of the units that had already succeeded.
      opts.txn->write(t.file, "new");
      if (t.symbol == "u" + std::to_string(c.bad)) throw ApplyError("stale");
      return {};
    };
    std::vector<int> reported;
    EXPECT_THROW(engine().optimize_codebase(
                     "cc", {.apply = Apply::yes,
                            .jobs = c.jobs,
                            .on_done = [&](int i, int, const CodebaseRow&) { reported.push_back(i); }}),
                 ApplyError);
    // Reports stop just before the bad unit: 1 and 2 for a failure in u3, 1 to 3 for one in u4. A
    // u5 that finished early stays unreported, since its turn never comes.
    std::vector<int> want;
    for (int i = 1; i < c.bad; ++i) want.push_back(i);
    EXPECT_EQ(reported, want);
    // Which units have started is fixed only in the sequential run: u1, u2 and u3. With two jobs
    // it depends on the timing of the workers.
    if (c.jobs == 1) {
      EXPECT_EQ(started.size(), 3u);
    }
    EXPECT_FALSE(started.count("u5") && c.jobs == 1);
    for (auto& tu : tus_)
      EXPECT_EQ(read_file(tu.file), "old " + std::filesystem::path(tu.file).filename().string());
  }
}

// A database is outside input: an applying call refuses, before any work, a unit it names through a link
// that leads out of the project. A link that stays inside is written through, as a linked source is.
TEST_F(Codebase, AnApplyingCallRefusesAUnitBeyondALinkOutOfTheProject) {
  testutil::TempDir elsewhere("qv-elsewhere-");
  write_file(elsewhere.path() / "b.cpp", "theirs");
  std::filesystem::create_directories(dir_.path() / "sub");
  // "out" leads to a separate temporary directory and "in" to a folder of the project itself, so
  // the two cases differ in where the link ends and not in being a link.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir_.path() / "out");
  std::filesystem::create_directory_symlink(dir_.path() / "sub", dir_.path() / "in");
  struct Case {
    std::string file;
    bool refused;
  } cases[] = {{"out/b.cpp", true}, {"in/c.cpp", false}, {"a.cpp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    units({"a.cpp"});
    // units() already lists a.cpp; appending it again would put the same unit in the database
    // twice.
    if (c.file != "a.cpp") {
      if (!c.refused) write_file(dir_.path() / c.file, "old");
      tus_.push_back(TU{.file = (dir_.path() / c.file).string(), .directory = dir_.str()});
    }
    int ran = 0;
    script_ = [&](Ledger&, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
      ++ran;
      // The refused case is repeated below as a dry run, which has no transaction.
      if (opts.txn != nullptr) opts.txn->write(t.file, "new");
      return std::vector<Verdict>{};
    };
    if (c.refused) {
      try {
        engine().optimize_codebase("cc", {.apply = Apply::yes});
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "--apply: " + tus_.back().file +
                                             " is beyond a symbolic link that leads out of " + dir_.str());
      }
      // a.cpp stands first in the database and is acceptable, yet its script did not run: the
      // refusal covers the whole call and not just the unit behind the link.
      EXPECT_EQ(ran, 0);
      EXPECT_EQ(read_file(elsewhere.path() / "b.cpp"), "theirs");
      EXPECT_EQ(engine().optimize_codebase("cc", {}).size(), 2u);  // a dry run reads it as before
    } else {
      EXPECT_NO_THROW(engine().optimize_codebase("cc", {.apply = Apply::yes}));
      // back() is the appended unit behind the link for "in/c.cpp" and a.cpp itself for the plain
      // case.
      EXPECT_EQ(read_file(tus_.back().file), "new");
    }
  }
}

// An exception from on_done is not turned into an error row: it leaves the call with its own type,
// and the write of the unit just reported is rolled back.
TEST_F(Codebase, CallbackErrorEndsTheRun) {
  units({"a.cpp", "b.cpp"});
  script_ = [](Ledger&, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    opts.txn->write(t.file, "new");
    return std::vector<Verdict>{};
  };
  EXPECT_THROW(
      engine().optimize_codebase(
          "cc", {.apply = Apply::yes, .on_done = [](int, int, const CodebaseRow&) { throw OSError("tty"); }}),
      OSError);
  EXPECT_EQ(read_file(tus_[0].file), "old a.cpp");
}

// The first script to run asks for a stop. Units already handed to other workers may still run, so
// the bound is the number of jobs: one unit sequentially, at most two with two jobs.
TEST_F(Codebase, StopStartsNoFurtherUnit) {
  units({"a.cpp", "b.cpp", "c.cpp"});
  for (int jobs : {1, 2}) {
    std::atomic<int> ran{0};
    script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
      ++ran;
      request_interrupt();
      return std::vector<Verdict>{};
    };
    EXPECT_THROW(engine().optimize_codebase("cc", {.jobs = jobs}), Interrupted);
    EXPECT_LE(ran.load(), jobs);
    // The stop request stays set until cleared; without this the second pass would begin already
    // interrupted and meet its bound without running anything.
    clear_interrupt();
  }
}

TEST_F(Codebase, JobsThatRunSequentiallyStartNoThread) {
  struct Case {
    std::optional<int> jobs;
    int units;
  };
  // Zero, one, a negative number and no value all mean one unit after another, and four jobs for a
  // single unit do too.
  for (Case c : {Case{0, 3}, Case{1, 3}, Case{-1, 3}, Case{std::nullopt, 3}, Case{4, 1}}) {
    // -99 labels the case without a value in the trace and can't be confused with the real -1
    // case.
    SCOPED_TRACE(c.jobs.value_or(-99));
    std::vector<std::string> names;
    for (int i = 0; i < c.units; ++i) names.push_back("u" + std::to_string(i) + ".cpp");
    units(names);
    const auto me = std::this_thread::get_id();
    int off_thread = 0;
    script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
      if (std::this_thread::get_id() != me) ++off_thread;
      return std::vector<Verdict>{};
    };
    EXPECT_EQ(engine().optimize_codebase("cc", {.jobs = c.jobs}).size(), static_cast<std::size_t>(c.units));
    EXPECT_EQ(off_thread, 0);
  }
}

TEST_F(Codebase, ChangedFilterAndEmptySet) {
  units({"a.cpp", "b.cpp"});
  // The filter compares resolved paths, so the set has to hold the resolved form of the unit's
  // file.
  std::set<std::string> changed{detail::resolved(tus_[1].file)};
  seams().git = [&](const std::string&, const std::string&, const runtime::ProcessRunner&) {
    return changed;
  };
  auto rows = engine().optimize_codebase("cc", {.apply = Apply::yes, .changed = ""});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, tus_[1].file);
  // The git seam captured this set by reference, so emptying it makes the next call see no changed
  // files. That is an ordinary empty result, without rows, callbacks or an exception.
  changed.clear();
  int calls = 0;
  rows = engine().optimize_codebase(
      "cc", {.changed = "HEAD", .on_done = [&](int, int, const CodebaseRow&) { ++calls; }});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvane::api

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

// A run cap used up by the first units refuses every later model request; each unit starts its own
// hot-function meter without resetting the run.
TEST_F(Codebase, RunCapIsSharedByEveryUnit) {
  units({"a.cpp", "b.cpp", "c.cpp"});
  // Makes the fixture's resolver wire the real registry and pass on the run's share, which the
  // budget inspected below needs.
  wire_ = true;
  engine().config.model = "rules";
  engine().config.budget = "100";
  // Ten times the run cap, so a refusal in this test can only come from the run's meter.
  engine().config.budget_per_hotspot = "1000";
  std::vector<bool> allowed;
  // Replaces the loop seam itself, because script_ is not given the adapter set that holds the
  // budget.
  seams().loop = [&](AdapterSet set, Ledger&, Engine&, const std::shared_ptr<Target>&, Apply,
                     const LoopOptions&, std::vector<Skip>&) {
    auto* b = dynamic_cast<runtime::Budget*>(set.budget.get());
    EXPECT_NE(b, nullptr);
    b->start_hotspot();
    // Asked before charging. Each unit uses 40 + 20 = 60 of the run's 100: the first sees 0 used,
    // the second 60 and the third 120, which gives true, true, false. The last permitted request
    // may therefore take the run past its cap.
    allowed.push_back(b->can_spend());
    b->charge(40, 20);
    return std::vector<Verdict>{};
  };
  engine().optimize_codebase("cc");
  EXPECT_EQ(allowed, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace quorvane::api
