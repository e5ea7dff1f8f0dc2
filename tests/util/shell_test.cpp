// POSIX word splitting and quoting.
#include "util/shell.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;
using Words = std::vector<std::string>;

// Quotes join with the text beside them into one word, and an empty pair still makes a word.
// Comment signs, variables and wildcards stay literal.
TEST(ShellSplit, Words) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"c++ -c a.cpp", {"c++", "-c", "a.cpp"}},
      {"-I'my dir' x", {"-Imy dir", "x"}},
      {"\"-I/a b\"", {"-I/a b"}},
      {"a\\ b", {"a b"}},
      {"'it''s'", {"its"}},
      {"'a\\b'", {"a\\b"}},                    // single quotes keep backslashes
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},  // inside double quotes only \" and \\ escape
      {"x '' \"\" y", {"x", "", "", "y"}},
      {"-DX=\"1 2\"", {"-DX=1 2"}},
      {"a#b #c", {"a#b", "#c"}},
      {"$HOME *.cpp", {"$HOME", "*.cpp"}},
      {"pre'mid'\"post\"", {"premidpost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.line), c.words) << c.line;
}

TEST(ShellSplit, Errors) {
  // In the last input the backslash escapes the second quote, so the opening one is never closed.
  for (const char* bad : {"a 'b", "\"unclosed", "trailing\\", "\"a\\\""}) {
    EXPECT_THROW(shell_split(bad), ValueError) << bad;
  }
}

TEST(ShellQuote, RoundTrip) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain-word_1.cpp"), "plain-word_1.cpp");
  EXPECT_EQ(shell_quote("/a/b:c,d=e%f+g@h"), "/a/b:c,d=e%f+g@h");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // Single quotes cannot hold a single quote, so the word closes them, adds a double-quoted one
  // and opens them again.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  // Each word is only quoted and split again; no shell runs it.
  for (const char* w : {"", "a b", "it's", "$(rm -rf /)", "`x`", "a\"b\\c", "new\nline", "*", "ä"}) {
    EXPECT_EQ(shell_split(shell_quote(w)), Words{w}) << w;
  }
}
