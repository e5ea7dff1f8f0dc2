// The reply rule on tokens: the names and attributes the definition spells out, read token by token.
#include <string_view>
#include <unordered_set>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// Attributes that only steer code generation or diagnostics: none places, names, exports or runs code.
// Promises the optimiser may act on (pure, nonnull, noreturn) are left out: a false one behaves differently
// at another optimisation level.
constexpr std::array<std::string_view, 14> PURE_ATTRIBUTES = {
    "always_inline", "noinline",           "hot",         "cold",       "flatten",
    "unused",        "maybe_unused",       "aligned",     "likely",     "unlikely",
    "nodiscard",     "warn_unused_result", "fallthrough", "vector_size"};

// An attribute's name without the `__name__` dress.
std::string_view bare_attribute(std::string_view s) {
  if (s.size() > 4 && s.substr(0, 2) == "__" && s.substr(s.size() - 2) == "__")
    return s.substr(2, s.size() - 4);
  return s;
}

// The names in the attribute list toks(from, to): each first word of an entry, after any `ns::` prefix; the
// indices of every word taken are marked in `seen` so that no other check reads them as names of the code.
void attribute_list(const std::vector<KindedToken>& toks, std::size_t from, std::size_t to,
                    std::vector<bool>& seen, Findings& out) {
  bool entry_start = true;
  int depth = 0;
  for (std::size_t i = from; i < to; ++i) {
    const KindedToken& t = toks[i];
    if (t.kind == CXToken_Punctuation) {
      if (t.spelling == "(" || t.spelling == "[" || t.spelling == "{") ++depth;
      if (t.spelling == ")" || t.spelling == "]" || t.spelling == "}") --depth;
      if (depth == 0 && t.spelling == ",") entry_start = true;
      continue;
    }
    if (depth != 0 || !is_word(t)) continue;
    if (t.spelling == "using") {  // [[using gnu: hot]]
      seen[i] = true;
      if (i + 2 < to && is_punct(toks[i + 2], ":")) {
        seen[i + 1] = true;
        i += 2;
      }
      continue;
    }
    if (!entry_start) continue;
    std::size_t name = i;
    seen[i] = true;
    if (i + 2 < to && is_punct(toks[i + 1], "::") && is_word(toks[i + 2])) {
      name = i + 2;
      seen[name] = true;
      i = name;
    }
    entry_start = false;
    std::string_view bare = bare_attribute(toks[name].spelling);
    if (promise_attribute(bare))
      add(out, toks[name].start, promise_refusal(bare));
    else if (!listed(PURE_ATTRIBUTES, bare))
      add(out, toks[name].start, "the rewrite adds the attribute '" + std::string(bare) + "'");
  }
}

// Nothing but blanks stand between the line's start and `at`.
bool first_on_line(const std::string& source, std::size_t at) {
  while (at > 0 && at <= source.size()) {
    char c = source[at - 1];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return false;
    --at;
  }
  return true;
}

// Names of the variables declared inside the definition.
std::unordered_set<std::string> local_names(CXCursor fn) {
  std::unordered_set<std::string> out;
  visit_descendants(fn, [&](CXCursor c) {
    if (clang_getCursorKind(c) == CXCursor_VarDecl) out.insert(spelling(c));
  });
  return out;
}

}  // namespace

bool attribute_specifier(const std::vector<KindedToken>& toks, std::size_t i, std::vector<bool>& seen,
                         Findings& out) {
  if (is_punct(toks[i], "[") && i + 1 < toks.size() && is_punct(toks[i + 1], "[")) {
    attribute_list(toks, i + 2, closing(toks, i + 1), seen, out);
    return true;
  }
  const std::string& s = toks[i].spelling;
  if (is_word(toks[i]) && (s == "__attribute__" || s == "__attribute") && i + 2 < toks.size() &&
      is_punct(toks[i + 1], "(") && is_punct(toks[i + 2], "(")) {
    attribute_list(toks, i + 3, closing(toks, i + 2), seen, out);
    return true;
  }
  return false;
}

// What the compiler's lexer reads in the definition: names and keywords, attributes.
void token_findings(const Definition& d, Findings& out) {
  const CXCursor fn = d.fn;
  const std::string& source = d.source;
  // A local of the harness's prefix (the fused look-up's iterator) names only itself, unless `::` after it
  // looks up a namespace or class instead; the harness's macros are upper case and never locals.
  const std::unordered_set<std::string> locals = local_names(fn);
  const std::vector<KindedToken> toks = kinded_tokens(fn);
  std::vector<bool> seen(toks.size(), false);
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const KindedToken& t = toks[i];
    if ((is_punct(t, "#") || is_punct(t, "%:")) && first_on_line(source, t.start)) {
      add(out, t.start, "preprocessor directive");
      continue;
    }
    if (!seen[i] && attribute_specifier(toks, i, seen, out)) continue;
    if (!is_word(t) || seen[i]) continue;
    const std::string& s = t.spelling;
    if (s == "asm") {
      add(out, t.start, "inline assembly");
    } else if (harness_name(s) && !(s.rfind("quorvane", 0) == 0 && locals.count(s) != 0 &&
                                    !(i + 1 < toks.size() && is_punct(toks[i + 1], "::")))) {
      add(out, t.start, "the rewrite uses the harness's name '" + s + "'");
    } else if (promise_word(s)) {
      add(out, t.start, promise_refusal(s));
    } else if (reserved(s) && !pure_reserved(s)) {
      add(out, t.start, "the rewrite uses the reserved identifier '" + s + "'");
    } else if (s == "requires") {
      // Tells which declarations the headers in scope bring, and the harness's prelude brings more.
      add(out, t.start, "the rewrite adds a requires-expression");
    } else if (s == "assert") {
      // Present in a harness built without NDEBUG, gone from a release build, with any side effect in it.
      add(out, t.start, "the rewrite adds an assert: its expansion depends on NDEBUG");
    } else if (s == "volatile") {
      add(out, t.start, "the rewrite uses volatile");
    } else if (s == "extern") {
      add(out, t.start, "the rewrite adds an extern declaration");
    } else if (s == "source_location" && i >= 2 && is_punct(toks[i - 1], "::") &&
               toks[i - 2].spelling == "std") {
      add(out, t.start, "the rewrite uses std::source_location");
    }
  }
}

}  // namespace quorvane::adapters::cpp::analysis::reply
