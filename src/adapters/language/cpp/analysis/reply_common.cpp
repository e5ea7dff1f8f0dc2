// What the reply rules share: the reserved and promise words, and the cursor and token helpers they use.
#include <string_view>

#include "adapters/language/cpp/analysis/reply_rules.hpp"
#include "adapters/language/cpp/pure_library.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// Each tells the compiler a fact it may build on (an alignment, a range, no aliasing, no effect, a path never
// taken): false once, the user's optimised build differs from what the gate ran. The names a reply writes in
// code, then the attributes.
constexpr std::array<std::string_view, 5> PROMISE_WORDS = {
    "__builtin_assume_aligned", "__builtin_assume", "__builtin_unreachable", "__restrict", "__restrict__"};
constexpr std::array<std::string_view, 13> PROMISE_ATTRIBUTES = {
    "assume",   "pure",   "const",      "nonnull",     "returns_nonnull",
    "noreturn", "malloc", "alloc_size", "alloc_align", "assume_aligned",
    "nothrow",  "leaf",   "access"};

}  // namespace

void add(Findings& out, unsigned at, std::string message, const std::string& detail) {
  std::string key = detail.empty() ? message : message + "\n" + detail;
  out.push_back({.at = at, .key = std::move(key), .message = std::move(message), .pair = {}, .shown = {}});
}

bool reserved(std::string_view s) {
  return s.size() >= 2 && s[0] == '_' && (s[1] == '_' || (s[1] >= 'A' && s[1] <= 'Z'));
}

bool harness_name(std::string_view s) { return s.rfind("quorvane", 0) == 0 || s.rfind("QUORVANE", 0) == 0; }

bool is_punct(const KindedToken& t, std::string_view p) {
  return t.kind == CXToken_Punctuation && t.spelling == p;
}

bool is_word(const KindedToken& t) { return t.kind == CXToken_Identifier || t.kind == CXToken_Keyword; }

std::size_t closing(const std::vector<KindedToken>& toks, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < toks.size(); ++i) {
    if (toks[i].kind != CXToken_Punctuation) continue;
    const std::string& p = toks[i].spelling;
    if (p == "(" || p == "[" || p == "{") ++depth;
    if ((p == ")" || p == "]" || p == "}") && --depth == 0) return i;
  }
  return toks.size();
}

namespace {
unsigned expansion_offset(CXSourceLocation loc) {
  unsigned off = 0;
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &off);
  return off;
}
}  // namespace

unsigned start_of(CXCursor c) { return expansion_offset(clang_getRangeStart(clang_getCursorExtent(c))); }
unsigned end_of(CXCursor c) { return expansion_offset(clang_getRangeEnd(clang_getCursorExtent(c))); }

bool function_like(CXCursorKind k) {
  return k == CXCursor_FunctionDecl || k == CXCursor_CXXMethod || k == CXCursor_FunctionTemplate ||
         k == CXCursor_ConversionFunction;
}

bool is_record(CXCursorKind k) {
  return k == CXCursor_ClassDecl || k == CXCursor_StructDecl || k == CXCursor_UnionDecl ||
         k == CXCursor_ClassTemplate || k == CXCursor_ClassTemplatePartialSpecialization;
}

bool directly_in_std(CXCursor d) {
  CXCursor p = clang_getCursorSemanticParent(d);
  while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
    p = clang_getCursorSemanticParent(p);
  return !is_null(p) && kind_of(p) == CXCursor_Namespace && spelling(p) == "std";
}

std::string written(CXCursor c) {
  std::string out;
  for (const std::string& s : token_spellings(c)) out += s;
  return out;
}

std::string unqualified(CXType t) {
  std::string s = spelling(clang_getCanonicalType(t));
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {"const ", "volatile ", "restrict "})
      if (s.rfind(q, 0) == 0) {
        s.erase(0, q.size());
        again = true;
      }
    for (std::string_view q : {" const", " volatile", " restrict", " __restrict"})
      if (s.size() > q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0) {
        s.erase(s.size() - q.size());
        again = true;
      }
  }
  return s;
}

// The builtins are judged on the one list of pure facilities; the attribute syntax changes no linkage.
bool pure_reserved(std::string_view s) {
  if (s == "__attribute__" || s == "__attribute") return true;
  return s.rfind("__builtin_", 0) == 0 && library_purity(s) == Purity::yes;
}

// The user's code: the file and the project's headers, whose definitions are followed. A system header's
// code, a builtin and a declaration without a body in view are the library's, judged by name.
bool user_declaration(CXCursor d) {
  return location_file(d) != nullptr && clang_Location_isInSystemHeader(clang_getCursorLocation(d)) == 0;
}

// The name a declaration has across units: namespaces and classes, inline namespaces and template
// arguments left out ("std::vector::push_back", "signal").
std::string qualified(CXCursor d) {
  std::string out = spelling(d);
  for (CXCursor p = clang_getCursorSemanticParent(d); !is_null(p); p = clang_getCursorSemanticParent(p)) {
    const CXCursorKind k = kind_of(p);
    if (k == CXCursor_TranslationUnit) break;
    if (k == CXCursor_LinkageSpec || k == CXCursor_UnexposedDecl) continue;
    if (k == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0) continue;
    std::string name = spelling(p);
    name = name.substr(0, name.find('<'));
    if (name.empty()) continue;
    out = name + "::" + out;
  }
  return out;
}

// A qualified-id as the reply wrote it ("std::signal"), when it is one; else the declaration's own name.
std::string shown_name(CXCursor ref_expr, CXCursor decl) {
  std::string w = written(ref_expr);
  const bool plain =
      !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:") ==
                        std::string::npos;
  return plain ? w : qualified(decl);
}

CXCursor peeled_callee(CXCursor call) {
  std::vector<CXCursor> kids = children(call);
  for (int depth = 0; depth < 16 && !kids.empty(); ++depth) {
    CXCursorKind k = kind_of(kids.front());
    if (k != CXCursor_UnexposedExpr && k != CXCursor_ParenExpr) return kids.front();
    std::vector<CXCursor> inner = children(kids.front());
    if (inner.empty()) return kids.front();
    kids = std::move(inner);
  }
  return kids.empty() ? clang_getNullCursor() : kids.front();
}

bool promise_word(std::string_view s) { return listed(PROMISE_WORDS, s); }

bool promise_attribute(std::string_view bare) { return listed(PROMISE_ATTRIBUTES, bare); }

std::string promise_refusal(std::string_view s) {
  return "the rewrite adds a promise to the optimiser ('" + std::string(s) +
         "') that the gate has not proven";
}

}  // namespace quorvane::adapters::cpp::analysis::reply
