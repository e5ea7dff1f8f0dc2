// The reply rule on the function's interface: what other units of the user's build see of its declaration.
#include <cstdio>
#include <set>
#include <string_view>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// The attributes the compiler took for the definition, by kind and spelling, also where a macro wrote them.
std::string attribute_words(CXCursor fn) {
  std::string out;
  for (CXCursor k : children(fn))
    if (clang_isAttribute(kind_of(k)) != 0)
      out += " [[" + spelling(k) + "#" + std::to_string(kind_of(k)) + "]]";
  return out;
}

// Where the body begins: everything before it is the declaration that callers read.
unsigned body_start(CXCursor fn) {
  for (CXCursor k : children(fn))
    if (kind_of(k) == CXCursor_CompoundStmt || kind_of(k) == CXCursor_CXXTryStmt) return start_of(k);
  return end_of(fn);
}

// Tokens as the compiler reads them, a blank only between two that would otherwise run together.
std::string joined(const std::vector<KindedToken>& toks, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < toks.size(); ++i) {
    if (i > from && toks[i].kind != CXToken_Punctuation && toks[i - 1].kind != CXToken_Punctuation)
      out += ' ';
    out += toks[i].spelling;
  }
  return out;
}

// What the declaration says outside its type: its specifiers and its attributes, each as the compiler reads
// its tokens, outside the parameter list.
struct Head {
  std::string specifiers;
  std::string attributes;
};

Head head_of(CXCursor fn) {
  static constexpr std::array<std::string_view, 12> SPECIFIERS = {
      "constexpr", "consteval", "constinit", "inline",       "static",   "extern",
      "virtual",   "explicit",  "friend",    "thread_local", "override", "final"};
  const std::vector<KindedToken> toks = kinded_tokens(fn);
  const unsigned body = body_start(fn);
  std::set<std::string> specifiers;
  Head out;
  int depth = 0;
  for (std::size_t i = 0; i < toks.size() && toks[i].start < body; ++i) {
    const KindedToken& t = toks[i];
    if (t.kind == CXToken_Punctuation) {
      if (depth == 0 && i + 1 < toks.size() && is_punct(t, "[") && is_punct(toks[i + 1], "[")) {
        const std::size_t close = std::min(closing(toks, i + 1) + 2, toks.size());
        out.attributes += (out.attributes.empty() ? "" : " ") + joined(toks, i, close);
        i = close - 1;
        continue;
      }
      if (t.spelling == "(" || t.spelling == "[" || t.spelling == "{") ++depth;
      if (t.spelling == ")" || t.spelling == "]" || t.spelling == "}") --depth;
      continue;
    }
    if (depth != 0 || !is_word(t)) continue;
    if ((t.spelling == "__attribute__" || t.spelling == "__attribute" || t.spelling == "__declspec") &&
        i + 1 < toks.size() && is_punct(toks[i + 1], "(")) {
      const std::size_t close = std::min(closing(toks, i + 1) + 1, toks.size());
      out.attributes += (out.attributes.empty() ? "" : " ") + joined(toks, i, close);
      i = close - 1;
      continue;
    }
    if (!listed(SPECIFIERS, t.spelling)) continue;
    std::string s = t.spelling;
    if (s == "explicit" && i + 1 < toks.size() && is_punct(toks[i + 1], "(")) {  // explicit(cond)
      const std::size_t close = std::min(closing(toks, i + 1) + 1, toks.size());
      s = joined(toks, i, close);
      i = close - 1;
    }
    specifiers.insert(std::move(s));
  }
  for (const std::string& s : specifiers) out.specifiers += (out.specifiers.empty() ? "" : " ") + s;
  return out;
}

// A default's value as the compiler reads it: a constant by its value ("1" and "1.0" and "2 - 1" for a
// double alike), anything else by its tokens.
std::string default_value(CXCursor expr) {
  CXEvalResult r = clang_Cursor_Evaluate(expr);
  std::string out;
  if (r != nullptr) {
    char buf[64];
    switch (clang_EvalResult_getKind(r)) {
      case CXEval_Int:
        if (clang_EvalResult_isUnsignedInt(r) != 0)
          std::snprintf(buf, sizeof buf, "%llu", clang_EvalResult_getAsUnsigned(r));
        else
          std::snprintf(buf, sizeof buf, "%lld", clang_EvalResult_getAsLongLong(r));
        out = buf;
        break;
      case CXEval_Float:
        std::snprintf(buf, sizeof buf, "%.17g", clang_EvalResult_getAsDouble(r));
        out = buf;
        break;
      case CXEval_StrLiteral:
        out = std::string("\"") + clang_EvalResult_getAsStr(r) + "\"";
        break;
      default:
        break;
    }
    clang_EvalResult_dispose(r);
  }
  if (!out.empty()) return out;
  const std::vector<KindedToken> toks = kinded_tokens(expr);
  return "tokens " + joined(toks, 0, toks.size());
}

// The default of each parameter, paired with the original's by position:
// neither the type nor the mangled name carries it, and every caller that omits the argument reads it.
void default_findings(const Definition& d, Findings& out) {
  int index = 0;
  for (CXCursor p : children(d.fn)) {
    if (kind_of(p) != CXCursor_ParmDecl) continue;
    ++index;
    const std::vector<KindedToken> toks = kinded_tokens(p);
    const unsigned end = end_of(p);
    std::size_t eq = toks.size();
    int depth = 0;
    for (std::size_t i = 0; i < toks.size() && toks[i].start < end; ++i) {
      const KindedToken& t = toks[i];
      if (t.kind != CXToken_Punctuation) continue;
      if (t.spelling == "(" || t.spelling == "[" || t.spelling == "{") ++depth;
      if (t.spelling == ")" || t.spelling == "]" || t.spelling == "}") --depth;
      if (depth == 0 && t.spelling == "=") {
        eq = i;
        break;
      }
    }
    std::string key = "none";
    std::string shown = "none";
    if (eq < toks.size()) {
      const unsigned after = toks[eq].start + 1;
      CXCursor expr = clang_getNullCursor();
      for (CXCursor k : children(p))
        if (clang_isExpression(kind_of(k)) != 0 && start_of(k) >= after) {
          expr = k;
          break;
        }
      std::size_t last = eq + 1;
      while (last < toks.size() && toks[last].start < end) ++last;
      key = is_null(expr) ? "tokens " + joined(toks, eq + 1, last) : default_value(expr);
      if (after <= end && end <= d.source.size()) {
        shown.clear();
        for (char c : d.source.substr(after, end - after)) {
          const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
          if (!blank)
            shown += c;
          else if (!shown.empty() && shown.back() != ' ')
            shown += ' ';
        }
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
      }
    }
    const std::string name = spelling(p);
    const std::string of =
        name.empty() ? "parameter " + std::to_string(index) + " of '" + d.func + "'" : "'" + name + "'";
    out.push_back({.at = start_of(p),
                   .key = key,
                   .message = "the rewrite changes the default argument of " + of + " from ",
                   .pair = "default " + std::to_string(index),
                   .shown = shown,
                   .join = " to "});
  }
}

}  // namespace

// What other units of the user's build see of the function: its linkage (another one, or inline, constexpr
// included, fails them at link time), its canonical type, whose spelling holds what it may throw (a caller
// compiled against the old declaration calls another function, or catches what now terminates), its
// attributes and its mangled name; and what their compilers read of its declaration beyond that: the
// defaults of its parameters, its specifiers (consteval, explicit, virtual) and its attributes as written
// ([[nodiscard]], [[deprecated]]).
void interface_findings(const Definition& d, Findings& out) {
  const CXCursor fn = d.fn;
  add(out, start_of(fn), "the rewrite changes the linkage of '" + d.func + "'",
      std::to_string(clang_getCursorLinkage(fn)) + " " + std::to_string(clang_Cursor_getStorageClass(fn)) +
          " " + std::to_string(clang_Cursor_isFunctionInlined(fn)));
  const Head head = head_of(fn);
  const auto or_none = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
  out.push_back({.at = start_of(fn),
                 .key = head.specifiers,
                 .message = "the rewrite changes the specifiers of '" + d.func + "': ",
                 .pair = "specifiers",
                 .shown = or_none(head.specifiers)});
  // After the head: a rule that refuses the attribute itself tells more.
  out.push_back({.at = body_start(fn),
                 .key = head.attributes + "\n" + attribute_words(fn),
                 .message = "the rewrite changes the attributes of '" + d.func + "': ",
                 .pair = "attributes",
                 .shown = or_none(head.attributes)});
  const std::string type = spelling(clang_getCanonicalType(clang_getCursorType(fn)));
  const std::string mangled = take(clang_Cursor_getMangling(fn));
  out.push_back({.at = start_of(fn),
                 .key = type + "\n" + mangled,
                 .message = "the rewrite changes the signature of '" + d.func + "': ",
                 .pair = "signature",
                 .shown = type});
  default_findings(d, out);
}

}  // namespace quorvane::adapters::cpp::analysis::reply
