/*
 * Turns C++ text into a flat list of tokens and answers small questions about that list, with two
 * helpers that edit text. The scan moves one index forward through the text, and each branch
 * either skips blanks and comments or pushes one token carrying its absolute byte offsets. Token
 * text is a view into the lexed buffer, so that buffer must outlive the tokens. The bracket,
 * offset and name searches work on token indexes, while the edits take or find byte offsets and
 * return new strings.
 */
#include "adapters/language/cpp/transforms/tokens.hpp"

#include <array>

namespace quorvane::adapters::cpp::transforms {
namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ident_start(unsigned char c) {
  // Setting bit 0x20 folds ASCII upper case onto lower case ('A' 0x41 becomes 'a' 0x61), so one
  // range test covers both. Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one
  // token.
  unsigned char lower = c | 0x20;
  return c == '_' || c == '$' || (lower >= 'a' && lower <= 'z') || c >= 0x80;
}
bool ident_char(unsigned char c) { return ident_start(c) || digit(c); }

// Longest first, so that the first prefix that fits is the token.
constexpr std::array<std::string_view, 33> PUNCTS = {
    "%:%:", ">>=", "<<=", "<=>", "->*", "...", "::", "->", "++", "--", "<<",
    ">>",   "<=",  ">=",  "==",  "!=",  "&&",  "||", "+=", "-=", "*=", "/=",
    "%=",   "&=",  "|=",  "^=",  ".*",  "##",  "%:", "<:", ":>", "<%", "%>"};

// The end of a line splice whose backslash is at `i`: just past the line feed, blanks between them included
// as the compilers take them; npos when the backslash ends no line.
std::size_t splice_end(std::string_view s, std::size_t i, std::size_t to) {
  std::size_t j = i + 1;
  while (j < to && (s[j] == ' ' || s[j] == '\t' || s[j] == '\v' || s[j] == '\f' || s[j] == '\r')) ++j;
  if (j < to && s[j] == '\n') return j + 1;
  return std::string_view::npos;
}

// Past the end of a quoted literal whose opening quote is at `i`; honours backslash escapes.
std::size_t quoted_end(std::string_view s, std::size_t i, std::size_t to) {
  char q = s[i++];
  while (i < to) {
    // Skipping two bytes keeps an escaped quote from closing the literal. If the backslash is the
    // last byte, `i` passes `to`, the loop ends and `to` is returned.
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == q) return i + 1;
    if (s[i] == '\n') return i;  // an unterminated literal ends at its line
    ++i;
  }
  return to;
}

// Past the end of a raw string whose `"` is at `i`.
std::size_t raw_end(std::string_view s, std::size_t i, std::size_t to) {
  std::size_t open = s.find('(', i + 1);
  if (open == std::string_view::npos || open >= to) return to;
  // The delimiter between the quote and the parenthesis must come back at the end: for
  // `R"ab(x)ab"` the search is for `)ab"`, so a plain `)"` in the body does not end it.
  std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
  std::size_t e = s.find(close, open + 1);
  return e == std::string_view::npos || e + close.size() > to ? to : e + close.size();
}

}  // namespace

std::vector<Token> lex(std::string_view s, std::size_t from, std::size_t to) {
  if (to > s.size()) to = s.size();
  std::vector<Token> out;
  bool line_start = true;
  std::size_t i = from;
  // Clearing the flag after each push leaves it set for the first token of a line only; comments
  // and blanks push nothing, so a `#` after them still counts as first.
  auto push = [&](TokKind k, std::size_t b, std::size_t e) {
    out.push_back(Token{k, s.substr(b, e - b), b, e, line_start});
    line_start = false;
  };
  while (i < to) {
    unsigned char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
    } else if (c == '\\' && splice_end(s, i, to) != std::string_view::npos) {
      i = splice_end(s, i, to);  // a line splice joins the next line to this one
    } else if (c == '/' && i + 1 < to && s[i + 1] == '/') {
      // A line comment ends at the first line feed that no splice takes away.
      while (i < to && s[i] != '\n') {
        std::size_t e = s[i] == '\\' ? splice_end(s, i, to) : std::string_view::npos;
        i = e != std::string_view::npos ? e : i + 1;
      }
    } else if (c == '/' && i + 1 < to && s[i + 1] == '*') {
      std::size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos || e + 2 > to ? to : e + 2;
    } else if (ident_start(c)) {
      std::size_t b = i;
      while (i < to && ident_char(s[i])) ++i;
      std::string_view word = s.substr(b, i - b);
      // A prefix counts only when the quote follows it directly; the token then starts at the
      // prefix, so `u8"x"` is one literal and no identifier `u8` appears.
      bool prefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      bool plain_prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      if (i < to && s[i] == '"' && prefix) {
        i = raw_end(s, i, to);
        push(TokKind::literal, b, i);
      } else if (i < to && (s[i] == '"' || s[i] == '\'') && plain_prefix) {
        i = quoted_end(s, i, to);
        push(TokKind::literal, b, i);
      } else {
        push(TokKind::ident, b, i);
      }
    } else if (digit(c) || (c == '.' && i + 1 < to && digit(s[i + 1]))) {
      std::size_t b = i++;
      while (i < to) {
        char d = s[i];
        // A sign belongs to the number only right after an exponent letter: `1e+5` is one token,
        // while `1+5` is three.
        bool sign = d == '+' || d == '-';
        char before = static_cast<char>(s[i - 1] | 0x20);
        if (sign && (before == 'e' || before == 'p'))
          ++i;
        else if (d == '\'' && i + 1 < to && ident_char(s[i + 1]))
          ++i;
        else if (ident_char(d) || d == '.')
          ++i;
        else
          break;
      }
      push(TokKind::number, b, i);
    } else if (c == '"' || c == '\'') {
      std::size_t b = i;
      i = quoted_end(s, i, to);
      push(TokKind::literal, b, i);
    } else {
      std::size_t len = 1;
      // With no match the length stays 1, so any other byte becomes a token of its own and the
      // scan always advances.
      for (std::string_view p : PUNCTS)
        if (p.front() == s[i] && s.substr(i, p.size()) == p && i + p.size() <= to) {
          len = p.size();
          break;
        }
      push(TokKind::punct, i, i + len);
      i += len;
    }
  }
  return out;
}

bool is_assignment(const Token& t) {
  if (t.kind != TokKind::punct) return false;
  static constexpr std::array<std::string_view, 11> OPS = {
      "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
  for (std::string_view op : OPS)
    if (t.text == op) return true;
  return false;
}

std::size_t matching_close(const std::vector<Token>& toks, std::size_t open) {
  // One counter serves all bracket kinds, so the input must be well nested. In `f(a[1])` with
  // `open` at 1, the depth goes 1, 2, 1, 0 and index 6 is returned. Angle brackets are not
  // counted.
  int depth = 0;
  for (std::size_t i = open; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind != TokKind::punct) continue;
    if (t.text == "(" || t.text == "[" || t.text == "{" || t.text == "<%" || t.text == "<:") ++depth;
    if (t.text == ")" || t.text == "]" || t.text == "}" || t.text == "%>" || t.text == ":>") {
      if (--depth == 0) return i;
    }
  }
  return toks.size();
}

std::size_t token_at(const std::vector<Token>& toks, std::size_t offset) {
  std::size_t i = 0;
  while (i < toks.size() && toks[i].start < offset) ++i;
  return i;
}

std::vector<std::size_t> plain_uses(const std::vector<Token>& toks, std::string_view name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (!is_ident(toks[i], name)) continue;
    // In `x.n + n` only the last `n`, token index 4, is kept.
    if (i > 0 && (is_punct(toks[i - 1], ".") || is_punct(toks[i - 1], "->") || is_punct(toks[i - 1], "::")))
      continue;
    out.push_back(i);
  }
  return out;
}

std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view with) {
  std::string out;
  // Needs `start <= end <= text.size()`, or the unsigned subtraction wraps; equal offsets make a
  // pure insertion.
  out.reserve(text.size() - (end - start) + with.size());
  out.append(text.substr(0, start)).append(with).append(text.substr(end));
  return out;
}

std::string with_include(std::string text, std::string_view include) {
  if (text.find(include) != std::string::npos) return text;
  std::size_t at = 0;
  std::size_t first = text.find("#include");
  if (first != std::string::npos) {
    std::size_t nl = text.find('\n', first);
    at = nl == std::string::npos ? 0 : nl + 1;
  }
  // Everything after `at` moves by the include's length plus one, 18 bytes for `#include
  // <vector>`, so offsets taken earlier no longer fit the result.
  text.insert(at, std::string(include) + "\n");
  return text;
}

}  // namespace quorvane::adapters::cpp::transforms
