// The rewrites' lexer: what counts as one token, and that names inside comments and literals never surface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/language/cpp/transforms/tokens.hpp"

namespace t = quorvane::adapters::cpp::transforms;

namespace {

// Copies the token texts in source order, so a table row can be compared as a plain list of
// strings.
std::vector<std::string> texts(std::string_view src) {
  std::vector<std::string> out;
  for (const t::Token& tok : t::lex(src)) out.emplace_back(tok.text);
  return out;
}

// The rows cover spots where a simple scan would split or stop too early: the raw string contains
// )" before its real end )d", the digit separators in 1'000'000 are not character quotes, and the
// sign in 1e+5 belongs to the number.
TEST(Lexer, Table) {
  struct Case {
    const char* src;
    std::vector<std::string> tokens;
  };
  // clang-format off
  const Case cases[] = {
      {"v.push_back(x); // v.push_back(y)", {"v", ".", "push_back", "(", "x", ")", ";"}},
      {"a /* b */ c", {"a", "c"}},
      {R"q(s = "v.push_back(\"q\")";)q", {"s", "=", R"q("v.push_back(\"q\")")q", ";"}},
      {R"x(r = R"d(a )" b)d";)x", {"r", "=", R"x(R"d(a )" b)d")x", ";"}},
      {"n = 1'000'000ull + 0x1p-3 + 1e+5;", {"n", "=", "1'000'000ull", "+", "0x1p-3", "+", "1e+5", ";"}},
      {"c = u8'x' + L\"w\";", {"c", "=", "u8'x'", "+", "L\"w\"", ";"}},
      {"a>>=b->*c<=>d...", {"a", ">>=", "b", "->*", "c", "<=>", "d", "..."}},
      {"x = '\\'';", {"x", "=", "'\\''", ";"}},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(texts(c.src), c.tokens) << c.src;
}

TEST(Lexer, OffsetsAndLineStarts) {
  // The '#' on the second line counts as a line start despite the two blanks before it, while the
  // one inside the literal must not surface as a token.
  const std::string src = "int a;\n  #include <x>\nint b = \"#c\";\n";
  std::vector<t::Token> toks = t::lex(src);
  ASSERT_GE(toks.size(), 4u);
  EXPECT_TRUE(toks[0].line_start);
  EXPECT_EQ(toks[3].text, "#");
  EXPECT_TRUE(toks[3].line_start);
  for (const t::Token& tok : toks) {
    EXPECT_EQ(src.substr(tok.start, tok.end - tok.start), tok.text);
    if (tok.text == "\"#c\"") {
      EXPECT_FALSE(tok.line_start);
    }
  }
  // A sub-range keeps offsets counted from the start of the whole text.
  std::vector<t::Token> part = t::lex(src, 4, 6);
  // The range is half open: offsets 4 and 5 hold 'a' and ';', which gives two tokens.
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0].start, 4u);
}

}  // namespace
