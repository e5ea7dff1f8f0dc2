#include "engine/api/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api_fixture.hpp"
#include "engine/api/engine_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace quorvane::engine::api {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

TEST(OwnInclude, Table) {
  const std::string dir = fs::absolute("sub").lexically_normal().string();
  const std::string own = "-I" + dir;
  struct Case {
    const char* name;
    BuildMap build;
    BuildMap want;
  };
  const Case cases[] = {
      {"empty", {}, {{"parse_flags", {own}}, {"compile_flags", {own}}}},
      {"present in parse only",
       {{"parse_flags", {"-O2", own}}, {"compile_flags", {"-g"}}},
       {{"parse_flags", {"-O2", own}}, {"compile_flags", {"-g", own}}}},
      {"spelled differently",
       {{"parse_flags", {"-Isub", "-I", dir}}, {"opt_flags", {"-O3"}}},
       {{"parse_flags", {"-Isub", "-I", dir, own}}, {"compile_flags", {own}}, {"opt_flags", {"-O3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildMap before = c.build;
    EXPECT_EQ(detail::own_include("sub/./x.cpp", c.build), c.want);
    EXPECT_EQ(c.build, before);
  }
  const std::string cwd = "-I" + fs::current_path().lexically_normal().string();
  EXPECT_EQ(detail::own_include("bare.cpp", {}).at("parse_flags"), std::vector<std::string>{cwd});
}

using EngineFacade = testing::ApiFixture;

TEST_F(EngineFacade, TargetOfOneFile) {
  Target seen;
  script_ = [&](Ledger&, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    seen = t;
    EXPECT_EQ(opts.txn, nullptr);
    return std::vector<Verdict>(2);
  };
  EXPECT_EQ(engine().analyze("bare.cc").size(), 2u);
  EXPECT_EQ(seen.file, "bare.cc");
  EXPECT_EQ(seen.symbol, "bare");
  EXPECT_EQ(seen.language, "cpp");
  EXPECT_EQ(seen.verify_mode, "harness");
  EXPECT_EQ(seen.build.size(), 2u);
  EXPECT_EQ(engine().config.model, "frontier");
}

TEST_F(EngineFacade, UnknownSuffixRunsNoLoop) {
  bool ran = false;
  script_ = [&](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    ran = true;
    return std::vector<Verdict>{};
  };
  EXPECT_THROW(engine().optimize("X.C", Apply::yes), ValueError);
  EXPECT_FALSE(ran);
}

// Each mode: where ledger rows go, whether a transaction exists, what the source holds afterwards.
TEST_F(EngineFacade, AnalyzeDryRunAndApply) {
  write_file("a.cpp", "old");
  script_ = [](Ledger& ledger, const Target& t, const LoopOptions& opts, std::vector<Skip>&) {
    Episode ep;
    ledger.record(ep);
    if (opts.txn) opts.txn->write(t.file, "new");
    return std::vector<Verdict>(1);
  };
  engine().analyze("a.cpp");
  EXPECT_FALSE(fs::exists("ledger.jsonl"));
  EXPECT_EQ(read_file("a.cpp"), "old");

  engine().optimize("a.cpp", Apply::no);
  EXPECT_TRUE(fs::exists("ledger.jsonl"));
  EXPECT_EQ(read_file("a.cpp"), "old");

  engine().optimize("a.cpp", Apply::yes, {.backup = Backup::no});
  EXPECT_EQ(read_file("a.cpp"), "new");
  auto r = engine().report();
  EXPECT_EQ(r["accepted"].get<int>() + r["rejected"].get<int>(), 2);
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
    thrown = &e;
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_NE(thrown, nullptr);
  EXPECT_EQ(read_file("a.cpp"), "old");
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
  seams().before_commit = [] { request_interrupt(); };
  EXPECT_THROW(engine().optimize("a.cpp", Apply::yes), Interrupted);
  EXPECT_EQ(read_file("a.cpp"), "old");
}

TEST_F(EngineFacade, FileChangedBySomeoneElseBeforeRollbackIsReported) {
  write_file("a.cpp", "old");
  script_ = [](Ledger&, const Target& t, const LoopOptions& opts,
               std::vector<Skip>&) -> std::vector<Verdict> {
    opts.txn->write(t.file, "new");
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
  EXPECT_EQ(r.dump(), R"({"accepted":1,"rejected":1,"accepted_transforms":["reserve"]})");
}

TEST_F(EngineFacade, ReportOnMissingLedger) {
  EXPECT_EQ(engine().report().dump(), R"({"accepted":0,"rejected":0,"accepted_transforms":[]})");
}

}  // namespace
}  // namespace quorvane::engine::api
