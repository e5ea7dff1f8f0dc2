// The rewrites' lexer joins lines where the compiler does: a backslash that ends a line, blanks after it
// included, also inside a line comment, which then hides the next line as it does from the compiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/language/cpp/transforms/tokens.hpp"

namespace t = quorvane::adapters::cpp::transforms;

namespace {

TEST(LexerSplices, Table) {
  struct Case {
    const char* src;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"// note \\\nint hidden;\nint shown;", {"int", "shown", ";"}},
      {"// note \\  \nint hidden;\nint shown;", {"int", "shown", ";"}},
      {"// one \\\n two \\\n three\nx", {"x"}},
      {"a \\\t \nb", {"a", "b"}},
      {"a \\ b", {"a", "\\", "b"}},
      {"// ends with a backslash but not a line \\ here\ny", {"y"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const t::Token& tok : t::lex(c.src)) got.emplace_back(tok.text);
    EXPECT_EQ(got, c.tokens) << c.src;
  }
  // A directive after a joined comment line is no longer at a line start.
  std::vector<t::Token> toks = t::lex("x; // \\\n#define y\nz");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[2].text, "z");
  EXPECT_TRUE(toks[2].line_start);
}

}  // namespace
