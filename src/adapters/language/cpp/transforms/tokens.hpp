// A small C++ lexer over byte offsets, for the checks the rewrites make around a site: comments vanish,
// string and character literals (raw ones included) are single tokens, so a name inside them never counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::cpp::transforms {

enum class TokKind { ident, number, literal, punct };

struct Token {
  TokKind kind = TokKind::punct;
  std::string_view text;   // a view into the lexed text
  std::size_t start = 0;   // byte offset in the whole text
  std::size_t end = 0;     // just past the token
  bool line_start = false; // first token of its line (a '#' there opens a directive)
};

// The tokens of `text[from, to)`, offsets counted from the start of `text`. An unterminated comment or
// literal runs to `to`.
std::vector<Token> lex(std::string_view text, std::size_t from = 0, std::size_t to = std::string_view::npos);

// An identifier token spelled `name`.
inline bool is_ident(const Token& t, std::string_view name) { return t.kind == TokKind::ident && t.text == name; }
// A punctuator token spelled `p`.
inline bool is_punct(const Token& t, std::string_view p) { return t.kind == TokKind::punct && t.text == p; }

// `=` and every compound assignment.
bool is_assignment(const Token& t);

// Index of the token that closes the bracket opened at `open` ("(", "[" or "{"), or toks.size() when none.
std::size_t matching_close(const std::vector<Token>& toks, std::size_t open);

// Index of the first token whose start is at or after `offset`.
std::size_t token_at(const std::vector<Token>& toks, std::size_t offset);

// The occurrences of `name` as a variable of its own: not a member reached through `.`, `->` or `::`.
std::vector<std::size_t> plain_uses(const std::vector<Token>& toks, std::string_view name);

// `text` with `[start, end)` replaced by `with`.
std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view with);

// `text` with the line `include` ("#include <vector>") added after the line of the first "#include" (at the
// very top when there is none, or when no line feed follows it); unchanged when `include` already occurs.
std::string with_include(std::string text, std::string_view include);

}  // namespace quorvane::adapters::cpp::transforms
