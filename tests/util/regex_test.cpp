/*
 * Pins down the regex wrapper by running small patterns over short subjects: offsets count bytes
 * while character classes follow Unicode, and iteration moves on after empty matches. Bad patterns
 * throw, but invalid UTF-8 and runaway backtracking do not. The last tests use megabyte subjects
 * and one Regex shared by four threads.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;

TEST(Regex, GroupsAndByteOffsets) {
  Regex re(R"((\w+)=(\d+)?;)");
  std::string text = "é x=;  y=42;";  // é is two bytes
  auto m = re.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->str(1), "x");
  EXPECT_FALSE(m->matched(2));
  // An unmatched group reads as an empty string, so only matched() tells it from a group that
  // matched nothing.
  EXPECT_EQ(m->str(2), "");
  auto all = re.find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(1), "y");
  EXPECT_EQ(all[1].str(2), "42");
  // The first match ends at byte 6 and two spaces follow, so y sits at byte 8.
  EXPECT_EQ(all[1].start(1), 8u);
  EXPECT_EQ(all[1].end(), text.size());
}

TEST(Regex, UnicodeClassesAndWordBoundary) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* want;  // nullptr: no match
  } cases[] = {
      {R"(\w+)", "  naïve_1 ", "naïve_1"},
      {R"(\bvar\b)", "évar var", "var"},     // é is a word character, so the first "var" has no boundary
      {R"(a\s+b)", "a\u00a0b", "a\u00a0b"},  // no-break space is white space
      {R"([^>]*x)", "a\nb\nx>", "a\nb\nx"},  // a negated class crosses lines
      {R"([A-Za-z_]+)", "éab", "ab"},
      {R"(abc)", "ABC", nullptr},
  };
  for (const auto& c : cases) {
    // The Regex is a temporary, gone before m is read, so a match must not need it alive.
    auto m = Regex(c.pattern).search(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(m) << c.pattern;
    } else {
      ASSERT_TRUE(m) << c.pattern;
      EXPECT_EQ(m->str(), c.want) << c.pattern;
    }
  }
  // The "évar" case above must have matched the second word, at byte 6.
  EXPECT_EQ(Regex(R"(\bvar\b)").search("évar var")->start(), 6u);
}

TEST(Regex, SearchFromKeepsLeftContext) {
  Regex re(R"(\bb)");
  // The search starts at b but still sees the a before it, so there is no word boundary. Cutting
  // the subject at the offset would wrongly match.
  EXPECT_FALSE(re.search("ab", 1));
  EXPECT_TRUE(re.search("a b", 1));
  // A start beyond the end gives no match instead of an error.
  EXPECT_FALSE(re.search("ab", 5));
}

TEST(Regex, EmptyMatchesAdvanceByCharacter) {
  auto all = Regex("x*").find_all("éx");
  // Empty at 0, "x" at 2 (after the two-byte é), empty at the end.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].start(), 0u);
  EXPECT_EQ(all[1].start(), 2u);
  EXPECT_EQ(all[1].str(), "x");
  EXPECT_EQ(all[2].start(), 3u);
}

TEST(Regex, ForEachStopsWhenAsked) {
  int seen = 0;
  // The callback returns true for the first match and false for the second, which leaves the other
  // two unvisited.
  Regex("a").for_each("aaaa", [&](const RegexMatch&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Regex, WithoutMatches) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* want;
  };
  // Removal is a single pass: taking out <char> leaves a new innermost pair that is not matched
  // again.
  const Case cases[] = {
      {"<[^<>]*>", "map<int, v<char>>::find", "map<int, v>::find"},
      {"ab", "xabyabab", "xy"},
      {"q", "none here", "none here"},
      {"x*", "axxb", "ab"},  // empty matches take nothing out
      {"\\d", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex(c.pattern).without_matches(c.subject), c.want);
  }
}

TEST(Regex, BadPatternIsValueError) { EXPECT_THROW(Regex("(unclosed"), ValueError); }

TEST(Regex, MatchLimitCountsAsNoMatch) {
  // Nested quantifiers over a long run that finally fails: exponential without limits.
  std::string text(4000, 'a');
  text += 'b';
  // With and without JIT, the search has to return empty rather than throw.
  for (bool jit : {true, false}) {
    Regex re(R"(^(a|aa)+$)", {.jit = jit});
    EXPECT_FALSE(re.search(text)) << jit;
  }
}

TEST(Regex, InvalidUtf8SubjectIsSearchedNotRejected) {
  std::string text = "ok \xFF\xFE word \xC3";
  auto all = Regex(R"(\w+)").find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(), "word");
}

TEST(Regex, MegabyteSubjectWithoutClosingBracket) {
  std::string text = "std::vector<";
  text.append(1 << 20, 'x');
  // The lazy group can run to the end of the subject looking for a bracket that never comes. In
  // the second subject about 61,700 starting points can each do so.
  Regex re(R"(std::vector<\s*([^>]*?)\s*>\s+(\w+)\s*;)");
  EXPECT_FALSE(re.search(text));
  std::string many;
  while (many.size() < (1u << 20)) many += "std::vector< int ";
  EXPECT_FALSE(re.search(many));
}

TEST(Regex, SharedBetweenThreads) {
  Regex re(R"((\w+)\s*\()");
  std::vector<std::thread> threads;
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element, so re is the only object they contend for. Two
      // matches, "f(" and "g (", times 200 rounds give 400.
      for (int i = 0; i < 200; ++i) counts[t] += static_cast<int>(re.find_all("f(x) g (y) h").size());
    });
  }
  for (auto& th : threads) th.join();
  for (int c : counts) EXPECT_EQ(c, 400);
}
