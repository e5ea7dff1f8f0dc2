// The profile reader: format detection, leaf names, the perf and gprof shapes, and the per-path memo.
#include "adapters/language/cpp/external_profile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/language/cpp/external_profile_internal.hpp"
#include "adapters/language/cpp/external_profile_testing.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using quorvane::adapters::cpp::load_profile;
using quorvane::adapters::cpp::ProfileMap;
namespace detail = quorvane::adapters::cpp::detail;

namespace {

std::string fixture_path(const std::string& name) {
  return std::string(QUORVANE_FIXTURES) + "/profiles/" + name;
}

// Compares maps with a tolerance, since costs are sums of decimal fractions.
void expect_costs(const ProfileMap& got, const ProfileMap& want, const std::string& what) {
  // The size check comes first because the loop only looks up wanted names; equal sizes plus a hit
  // for each wanted name rule out extra entries in got. A fatal failure returns from this helper
  // only, so the calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [name, cost] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << what << ": " << name;
    EXPECT_NEAR(it->second, cost, 1e-9) << what << ": " << name;
  }
}

// The table covers both reductions and fallbacks: "foo.cold" gives "cold", while "foo.part.0" and
// "operator<<" come back whole and blank text gives an empty leaf.
TEST(ProfileLeaf, ReducesSymbolsToTheirLastIdentifier) {
  struct Case {
    const char* symbol;
    const char* leaf;
  } cases[] = {
      {"ns::Foo::bar(int)&", "bar"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "push_back"},
      {"ns::Foo::~Foo()", "Foo"},
      {"operator()", "operator"},
      {"ns::operator new(unsigned long)", "new"},
      {"operator<<", "operator<<"},
      {"main::{lambda()#1}::operator()() const", "lambda"},
      {"Foo<int>::bar<char>", "Foo"},
      {"foo.cold", "cold"},
      {"foo.part.0", "foo.part.0"},
      {"", ""},
      {"   ", ""},
      {"foo (int)", "foo"},
      {"  plain  ", "plain"},
      {"(anonymous namespace)::f", ""},
      {"caf\xc3\xa9_f", "caf\xc3\xa9_f"},  // identifiers are Unicode word characters
  };
  for (const auto& c : cases) EXPECT_EQ(detail::leaf(c.symbol), c.leaf) << c.symbol;
}

// The finite results are exactly representable, so plain equality on the optional is enough.
// Overflow is not a rejection: "1e999" must give infinity, while trailing text, as in "12abc",
// must give no value.
TEST(ProfileNumbers, ReadFloatAcceptsDecimalTextOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"2", 2.0},
      {" -1.5e2 ", -150.0},
      {"+3.", 3.0},
      {".5", 0.5},
      {"1E+2", 100.0},
      {"1e999", INFINITY},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::read_float(c.text), c.value) << c.text;
  for (const char* word : {"inf", "-Infinity", "INF", "+inf"})
    EXPECT_TRUE(std::isinf(*detail::read_float(word)));
  // NaN is unequal even to itself, so the equality check of the table could not cover it.
  EXPECT_TRUE(std::isnan(*detail::read_float(" NaN ")));
}

TEST(ProfileParse, PerfReportText) {
  std::ifstream in(fixture_path("perf_report.txt"));
  // Stream buffer iterators keep the white space that >> would skip. The parentheses around the
  // first argument stop the line from being read as a function declaration. If the fixture can't
  // be opened the text is empty and the size check below fails.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  expect_costs(detail::parse_profile(text),
               {{"parse_row", 47.10},
                {"__memmove_avx_unaligned_erms", 21.05},
                {"push_back", 10.00},
                {"clear_page_erms", 8.40},
                {"lambda", 3.20},
                {"x0000000000401a2b", 2.00},
                {"cold", 1.25}},
               "perf");
  // A percentage without a decimal point is no perf line (and no plain line either).
  EXPECT_TRUE(detail::parse_profile("    42%  app  app  [.] foo").empty());
}

TEST(ProfileParse, GprofFlatProfile) {
  std::ifstream in(fixture_path("gprof_flat.txt"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Explanatory prose made of plain words counts its last word once, as a bare symbol.
  expect_costs(detail::parse_profile(text),
               {{"fill_table", 41.63},
                {"lookup", 25.00},
                {"frame_dummy", 16.67},
                {"main", 12.50},
                {"accounted", 1.0},
                {"name", 1.0}},
               "gprof");
  // The first column is the cost, so 33.3 is kept and the other numbers are not. The name holds a
  // space inside its parentheses and must still reduce to "foo".
  expect_costs(detail::parse_profile(" 33.3 0.02 0.02 100 ... foo(unsigned long)"), {{"foo", 33.3}},
               "one line");
}

// Costs of one name add up, 2 + 3.5 = 5.5, and a negative cost drops the line. "1e3" is not taken
// as a cost here: the line falls through to the bare-symbol rule, which counts its last
// identifier, "e3", once.
TEST(ProfileParse, PlainAndBareLines) {
  struct Case {
    const char* text;
    ProfileMap want;
  } cases[] = {
      {"foo 12.3", {{"foo", 12.3}}},
      {"foo 2\nfoo 3.5\n", {{"foo", 5.5}}},
      {"foo -1", {}},
      {"foo 1e3", {{"e3", 1.0}}},
      {"ns::foo(int)", {{"foo", 1.0}}},
      {"timer_tick 5\nindexOf 3\n# c 1\n% x 2\nFlat 1\ngranularity: 9\nEach sample 1\ntime 4", {}},
      {"  timer_tick 5", {}},
      {"ns::Foo<int>::run (x) 7", {{"run", 7.0}}},
      {"a\fb 2", {{"b", 2.0}}},  // a form feed is white space, not a line break
      {"x.y z!", {}},
      {"   \n\t\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) expect_costs(detail::parse_profile(c.text), c.want, c.text);
}

// Different keys with one leaf are summed: "ns::a(int)" gives 1 and "a" gives "2", so a is 3.
// Booleans count as 1 and 0; null, arrays, objects and non-numeric strings are left out. The j
// delimiter is needed where the text holds )" itself, which would end a plain raw string.
TEST(ProfileParse, JsonObjectsAndWhatIsNotOne) {
  struct Case {
    const char* text;
    ProfileMap want;
  } cases[] = {
      {R"j({"ns::a(int)": 1, "a": "2", "b": true, "c": false, "d": null, "e": [1], "f": {"g": 1}, "h": "x"})j",
       {{"a", 3.0}, {"b", 1.0}, {"c", 0.0}}},
      {R"j({"": 1, "(x)": 2, "f": " 1e1 "})j", {{"", 3.0}, {"f", 10.0}}},
      {R"({"a": 1, "a": 5})", {{"a", 5.0}}},  // a repeated key counts once, with its last value
      {"{}", {}},
      {R"(["foo", 1])", {}},                  // a one-line array: not a profile, and no line rule takes it
      {"[\nfoo 2\n]", {{"foo", 2.0}}},        // a multi-line array is read as lines
      {"{ not json\nbar 4", {{"bar", 4.0}}},  // broken JSON is read as lines
  };
  for (const auto& c : cases) expect_costs(detail::parse_profile(c.text), c.want, c.text);
}

// The memo outlives a single test, so it is reset on both sides of each one; the eviction test in
// particular depends on how many paths were loaded before.
class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override { quorvane::adapters::cpp::testing::reset_profile_memo(); }
  void TearDown() override { quorvane::adapters::cpp::testing::reset_profile_memo(); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = tmp_ + "/" + name;
    quorvane::testutil::write_file(p, text);
    return p;
  }
  // Must stay declared above tmp_: members are initialised in declaration order, and tmp_ reads
  // this directory's path.
  quorvane::testutil::TempDir dir_{"qv-prof-"};
  std::string tmp_ = dir_.str();
};

TEST_F(ProfileFileTest, ReadsLenientlyAndSharesTheMemoizedMap) {
  // The literal is split after \xfe because a hex escape takes in every hex digit that follows,
  // and the "a" of "ar" is one. The text also mixes \r\n with a lone \r, and both must end a line.
  std::string p = write("p.txt",
                        "foo 1\r\nb\xff\xfe"
                        "ar 2\rbaz 3");
  auto first = load_profile(p);
  // Each undecodable byte becomes U+FFFD, which is no word character.
  expect_costs(*first, {{"foo", 1.0}, {"ar", 2.0}, {"baz", 3.0}}, "crlf");
  // Comparing shared pointers compares addresses, so this asks for the very same map, not just
  // equal contents.
  EXPECT_EQ(load_profile(p), first);

  write("p.txt", "other 9\n");
  EXPECT_EQ(load_profile(p), first);                  // rewritten under the same path: still the first result
  EXPECT_NE(load_profile(tmp_ + "/./p.txt"), first);  // another spelling is another entry
}

TEST_F(ProfileFileTest, UnreadablePathsGiveEmptyMapsThatAreRemembered) {
  // A missing file, a directory and an empty path must each give an empty map instead of a null
  // pointer or an exception.
  for (const std::string& bad : {tmp_ + "/missing", tmp_, std::string()})
    EXPECT_TRUE(load_profile(bad)->empty()) << bad;
  std::string late = tmp_ + "/late.txt";
  EXPECT_TRUE(load_profile(late)->empty());
  write("late.txt", "foo 1\n");
  EXPECT_TRUE(load_profile(late)->empty());
}

// With room for eight maps, keep, drop and f0 to f5 fill the memo, and f6 is the ninth. Reloading
// keep in each round leaves drop as the oldest entry, so f6 pushes drop out.
TEST_F(ProfileFileTest, LeastRecentlyUsedEntryIsEvictedAfterEightOthers) {
  std::string keep = write("keep.txt", "keep 1\n");
  std::string drop = write("drop.txt", "drop 1\n");
  auto k = load_profile(keep);
  auto d = load_profile(drop);
  for (int i = 0; i < 7; ++i) {
    load_profile(write("f" + std::to_string(i) + ".txt", "f 1\n"));
    EXPECT_EQ(load_profile(keep), k);  // kept fresh by use
  }
  // d still owns the old map, so a reloaded one can't reuse its address and the pointers must
  // differ.
  EXPECT_NE(load_profile(drop), d);  // eight other paths since its last use
}

TEST_F(ProfileFileTest, ConcurrentReadersAgree) {
  std::string p = write("p.json", R"({"hot": 3, "cold": 1})");
  std::vector<std::thread> pool;
  // Sized before the threads start, so each thread writes its own slot and nothing reallocates.
  // The slots are read only after the joins.
  std::vector<std::shared_ptr<const ProfileMap>> got(8);
  for (int i = 0; i < 8; ++i)
    pool.emplace_back([&, i] { got[i] = load_profile(i % 2 ? p : fixture_path("perf_report.txt")); });
  for (auto& t : pool) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i]->count(i % 2 ? "hot" : "parse_row"), 1u);
}

}  // namespace
