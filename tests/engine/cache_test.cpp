// The rewrite cache: keys, the strictly-better rule, the JSON-lines file and forgetting.
#include "engine/cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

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

class Cache : public ::testing::Test {
 protected:
  std::size_t line_count() const { return util::split_lines(read_file(file)).size(); }
  static Json entry(double delta, const std::string& code = "new") {
    Json e = Json::object();
    e["func"] = "f";
    e["new_code"] = code;
    e["accepted"] = true;
    e["delta_pct"] = delta;
    e["p50"] = 1.0;
    e["rung"] = 3;
    e["transform"] = "llm_rewrite";
    return e;
  }
  testutil::TempDir tmp{"qv-cache-"};
  fs::path dir = tmp.path();
  std::string file = (dir / "ws" / "cache" / "rewrites.jsonl").string();
};

const std::string SRC = "int f() { return 1; }";

TEST_F(Cache, KeyIsShortSha256OfModelRungAndText) {
  EXPECT_EQ(RewriteCache::key(SRC, "rules", 3), "d8fb1bd30d89cf66d94e");
  std::string big(100000, 'x');
  EXPECT_EQ(RewriteCache::key(big, "m", 1).size(), 20u);
  EXPECT_NE(RewriteCache::key(SRC + " ", "rules", 3), RewriteCache::key(SRC, "rules", 3));
  EXPECT_NE(RewriteCache::key(SRC, "local", 3), RewriteCache::key(SRC, "rules", 3));
  EXPECT_NE(RewriteCache::key(SRC, "rules", 4), RewriteCache::key(SRC, "rules", 3));
}

TEST_F(Cache, OnlyAStrictlyLargerGainReplaces) {
  RewriteCache c(file);
  EXPECT_FALSE(c.get(SRC, "rules", 3));
  c.put(SRC, "rules", 3, entry(-5.0, "first"));  // the first entry is stored whatever its gain
  EXPECT_EQ(line_count(), 1u);
  c.put(SRC, "rules", 3, entry(-5.0, "tie"));
  EXPECT_EQ((*c.get(SRC, "rules", 3))["new_code"], "first");
  EXPECT_EQ(line_count(), 1u);
  c.put(SRC, "rules", 3, entry(20.0, "better"));
  EXPECT_EQ(line_count(), 2u);
  c.put(SRC, "rules", 3, entry(10.0, "worse"));
  EXPECT_EQ(line_count(), 2u);
  Json got = *c.get(SRC, "rules", 3);
  EXPECT_EQ(got["new_code"], "better");
  EXPECT_FALSE(c.get(SRC, "rules", 4));
  // A new cache on the same file sees the best entry, with key and model in front.
  RewriteCache again(file);
  EXPECT_EQ(*again.get(SRC, "rules", 3), got);
  EXPECT_EQ(got.begin().key(), "key");
  EXPECT_EQ(got["key"], RewriteCache::key(SRC, "rules", 3));
  EXPECT_EQ(got["model"], "rules");
}

TEST_F(Cache, MissingGainCountsAsZero) {
  RewriteCache c(std::nullopt);
  Json no_gain = entry(0.0, "stored");
  no_gain.erase("delta_pct");
  c.put(SRC, "m", 3, no_gain);
  Json none = entry(0.0, "none");
  none.erase("delta_pct");
  for (const Json& offered : {entry(0.0, "zero"), entry(-1.0, "neg"), none}) c.put(SRC, "m", 3, offered);
  EXPECT_EQ((*c.get(SRC, "m", 3))["new_code"], "stored");
  c.put(SRC, "m", 3, entry(0.5, "up"));
  EXPECT_EQ((*c.get(SRC, "m", 3))["new_code"], "up");
}

TEST_F(Cache, LineLayoutIsFixed) {
  RewriteCache c(file);
  Json e = entry(12.5);
  e["func"] = "f\u00e9\U0001F600";
  e["new_code"] = "a\nb";
  e["model"] = "override";  // an entry's own key/model replace the values and keep the leading place
  c.put(SRC, "m", 3, e);
  EXPECT_EQ(read_file(file),
            "{\"key\": \"" + RewriteCache::key(SRC, "m", 3) +
                "\", \"model\": \"override\", \"func\": \"f\\u00e9\\ud83d\\ude00\", "
                "\"new_code\": \"a\\nb\", \"accepted\": true, \"delta_pct\": 12.5, \"p50\": 1.0, "
                "\"rung\": 3, \"transform\": \"llm_rewrite\"}\n");
  RewriteCache again(file);
  EXPECT_EQ((*again.get(SRC, "m", 3))["func"], "f\u00e9\U0001F600");
}

TEST_F(Cache, LoadingSkipsJunkAndLastLineOfAKeyWins) {
  std::string k = RewriteCache::key(SRC, "m", 3);
  std::string other = RewriteCache::key("g", "m", 3);
  write_file(file, "\n{\"key\": \"" + k +
                       "\", \"delta_pct\": 30, \"new_code\": \"a\"}\n"
                       "not json\n[1, 2]\n{\"no\": \"key\"}\n{\"key\": 7}\n"
                       "{\"key\": \"" +
                       other +
                       "\", \"delta_pct\": 1}\n"
                       "{\"key\": \"" +
                       k +
                       "\", \"delta_pct\": 10, \"new_code\": \"b\"}\n"
                       "{\"key\": \"" +
                       other + "\", \"delta_pct\": 2, \"new_co");
  RewriteCache c(file);
  EXPECT_EQ((*c.get(SRC, "m", 3))["new_code"], "b");
  EXPECT_EQ((*c.get("g", "m", 3))["delta_pct"], 1);
  // The cut-off last line does not swallow the next appended one.
  c.put("h", "m", 3, entry(1.0));
  RewriteCache again(file);
  EXPECT_TRUE(again.get("h", "m", 3));
  EXPECT_EQ((*again.get("g", "m", 3))["delta_pct"], 1);
}

TEST_F(Cache, InvalidUtf8LineIsSkippedAsMalformed) {
  const std::string stray = "{\"key\": \"" + RewriteCache::key("g", "m", 3) + "\", \"new_code\": \"\xff\"}\n";
  write_file(file,
             "{\"key\": \"" + RewriteCache::key(SRC, "m", 3) + "\", \"delta_pct\": 2}\n\xff\xfe\n" + stray);
  RewriteCache c(file);
  ASSERT_TRUE(c.get(SRC, "m", 3));
  EXPECT_EQ((*c.get(SRC, "m", 3))["delta_pct"], 2);
  EXPECT_FALSE(c.get("g", "m", 3));
  c.put("h", "m", 3, entry(1.0));
  EXPECT_TRUE(RewriteCache(file).get("h", "m", 3));
}

TEST_F(Cache, SharedTextSharesOneEntry) {
  RewriteCache c(std::nullopt);
  Json a = entry(5.0);
  a["func"] = "first_name";
  c.put(SRC, "m", 3, a);
  EXPECT_EQ((*c.get(SRC, "m", 3))["func"], "first_name");  // same text under another name: a hit
}

TEST_F(Cache, UnwritablePlaceKeepsEntryInMemory) {
  write_file(dir / "plain", "");
  RewriteCache c((dir / "plain" / "cache" / "rewrites.jsonl").string());  // a parent that is a regular file
  c.put(SRC, "m", 3, entry(4.0));
  EXPECT_EQ((*c.get(SRC, "m", 3))["delta_pct"], 4.0);
  RewriteCache empty(std::string(""));
  empty.put(SRC, "m", 3, entry(4.0));
  EXPECT_TRUE(empty.get(SRC, "m", 3));
}

TEST_F(Cache, ForgetSurvivesReloadAndAllowsANewEntry) {
  {
    RewriteCache c(file);
    c.put(SRC, "m", 3, entry(50.0, "rejected on replay"));
    c.put("g", "m", 3, entry(5.0));
    EXPECT_FALSE(c.forget(SRC, "other", 3));
    Json stale = *c.get(SRC, "m", 3);
    stale["new_code"] = "something else";
    EXPECT_FALSE(c.forget(SRC, "m", 3, stale));  // not the entry that was replayed: kept
    EXPECT_TRUE(c.forget(SRC, "m", 3, *c.get(SRC, "m", 3)));
    EXPECT_FALSE(c.get(SRC, "m", 3));
    EXPECT_FALSE(c.forget(SRC, "m", 3));
  }
  {
    RewriteCache c(file);
    EXPECT_FALSE(c.get(SRC, "m", 3));
    EXPECT_TRUE(c.get("g", "m", 3));
    c.put(SRC, "m", 3, entry(1.0, "fresh"));  // a smaller gain than the forgotten one is stored
  }
  RewriteCache c(file);
  EXPECT_EQ((*c.get(SRC, "m", 3))["new_code"], "fresh");
}

TEST_F(Cache, ConcurrentPutsKeepTheBestAndIntactLines) {
  RewriteCache c(file);
  constexpr int THREADS = 8, PER = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < PER; ++i) {
        c.put("f" + std::to_string(i % 5), "m", 3, entry(t * PER + i, std::string(300, 'a' + t)));
        (void)c.get("f0", "m", 3);
      }
    });
  for (auto& t : ts) t.join();
  for (const std::string& line : util::split_lines(read_file(file))) EXPECT_NO_THROW(util::parse_json(line));
  RewriteCache again(file);
  for (int i = 0; i < 5; ++i) {
    std::string f = "f" + std::to_string(i);
    EXPECT_EQ(*again.get(f, "m", 3), *c.get(f, "m", 3));
    double best = 0;
    for (int t = 0; t < THREADS; ++t)
      for (int j = i; j < PER; j += 5) best = std::max(best, double(t * PER + j));
    EXPECT_EQ((*c.get(f, "m", 3))["delta_pct"].get<double>(), best);
  }
}

}  // namespace

namespace {

TEST_F(Cache, TooDeepALineIsMalformed) {
  // 100,000 nested arrays overflowed the stack when the entry was copied out by get.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  write_file(file, "{\"key\": \"" + RewriteCache::key(SRC, "m", 3) + "\", \"delta_pct\": 2}\n{\"key\": \"" +
                       RewriteCache::key(SRC, "m", 3) + "\", \"delta_pct\": 3, \"new_code\": " + deep +
                       "}\n");
  RewriteCache c(file);
  ASSERT_TRUE(c.get(SRC, "m", 3));
  EXPECT_EQ((*c.get(SRC, "m", 3))["delta_pct"], 2);
}

}  // namespace

namespace {

// The bound holds for what is stored in a run and for what a run finds on disk: the oldest keys go, the
// newest stay, and the file is written anew with what stays.
TEST_F(Cache, TheOldestGoBeyondTheBoundOfEntriesOrBytes) {
  const std::size_t n = RewriteCache::MAX_ENTRIES;
  const std::string big(RewriteCache::MAX_FILE_BYTES / 64, 'x');  // 64 of these fill the file
  struct Case {
    const char* name;
    std::size_t puts;
    std::string code;
    std::size_t first_kept_min, first_kept_max;  // the oldest key still there
  } cases[] = {
      {"entries", n + 7, "c", 7, 7},
      // When the file is written anew, half the bound is kept: about 32 of the first 65.
      {"bytes", 80, big, 30, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "ws");
    auto src = [](std::size_t i) { return "int f" + std::to_string(i) + "();"; };
    {
      RewriteCache cache(file);
      for (std::size_t i = 0; i < c.puts; ++i) cache.put(src(i), "m", 3, entry(1.0, c.code));
      std::size_t first = 0;
      while (first < c.puts && !cache.get(src(first), "m", 3)) ++first;
      EXPECT_GE(first, c.first_kept_min);
      EXPECT_LE(first, c.first_kept_max);
      for (std::size_t i = first; i < c.puts; ++i) EXPECT_TRUE(cache.get(src(i), "m", 3)) << i;
    }
    EXPECT_LE(fs::file_size(file), RewriteCache::MAX_FILE_BYTES);
    RewriteCache again(file);
    EXPECT_LE(line_count(), n);
    EXPECT_FALSE(again.get(src(0), "m", 3));
    EXPECT_EQ((*again.get(src(c.puts - 1), "m", 3))["new_code"], c.code);
  }
}

TEST_F(Cache, AFileBeyondTheBoundIsCutToItsNewestOnLoading) {
  // Written by an older program without a bound: one key improved many times, and many keys.
  std::string text;
  const std::string pad(4096, 'p');
  for (int i = 0; i < 6000; ++i) {
    Json e = entry(i, pad);
    e["key"] = RewriteCache::key(i % 2 == 0 ? SRC : "int g" + std::to_string(i) + "();", "m", 3);
    text += util::json_line(e) + "\n";
  }
  text += std::string(RewriteCache::MAX_LINE_BYTES + 10, 'z') + "\n";  // no line of ours: passed over
  write_file(file, text);
  ASSERT_GT(fs::file_size(file), RewriteCache::MAX_FILE_BYTES);
  RewriteCache c(file);
  EXPECT_LE(fs::file_size(file), RewriteCache::MAX_FILE_BYTES);
  EXPECT_EQ((*c.get(SRC, "m", 3))["delta_pct"], 5998);  // the last line of the key
  EXPECT_TRUE(c.get("int g5999();", "m", 3));
  EXPECT_FALSE(c.get("int g1();", "m", 3));
  EXPECT_EQ((*RewriteCache(file).get(SRC, "m", 3))["delta_pct"], 5998);
}

TEST_F(Cache, ALineThatNoLongerHoldsItsKeyIsAMiss) {
  write_file(file, util::json_line(Json{{"key", RewriteCache::key(SRC, "m", 3)}, {"delta_pct", 2}}) + "\n");
  RewriteCache c(file);
  // Written anew by another process: the same place holds another key now.
  write_file(file, util::json_line(Json{{"key", RewriteCache::key("g", "m", 3)}, {"delta_pct", 9}}) + "\n");
  EXPECT_FALSE(c.get(SRC, "m", 3));
  EXPECT_FALSE(c.forget(SRC, "m", 3));
  c.put(SRC, "m", 3, entry(1.0));  // stored afresh, not compared with what is gone
  EXPECT_EQ((*c.get(SRC, "m", 3))["delta_pct"], 1.0);
}

}  // namespace
