#include "adapters/language/cpp/analysis/detect_helpers.hpp"

#include <algorithm>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

namespace {

unsigned offset_of(CXSourceLocation loc) {
  unsigned off = 0;
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &off);
  return off;
}

// Identifiers, keywords and number literals: two of them side by side need a space to stay two tokens.
bool word_like(std::string_view tok) {
  return !tok.empty() && is_ident_char(tok.front()) && is_ident_char(tok.back());
}

// Two tokens that would lex differently once written side by side: two words, two punctuators that make a
// longer one or open a comment (`n / *p` is not `n/*p`, `n - -k` is not `n--k`), or a number ending in an
// exponent letter before a sign (`0xE + 1` is not the single number `0xE+1`).
bool needs_space(std::string_view prev, std::string_view next) {
  if (prev.empty() || next.empty()) return false;
  if (word_like(prev) && word_like(next)) return true;
  char a = prev.back(), b = next.front();
  if ((b == '+' || b == '-') && (a == 'e' || a == 'E' || a == 'p' || a == 'P') && prev.front() >= '0' &&
      prev.front() <= '9')
    return true;
  if (is_ident_char(a) || is_ident_char(b)) return false;
  static constexpr std::string_view pairs[] = {"//", "/*", "++", "--", "->", "&&", "||", "<<", ">>",
                                               "::", "##", "..", ".*", "<:", ":>", "<%", "%>", "%:"};
  const char pair[2] = {a, b};
  for (auto p : pairs)
    if (p == std::string_view(pair, 2)) return true;
  // `=` after any operator character makes a compound operator or a comparison.
  return b == '=' && std::string_view("+-*/%&|^!=<>").find(a) != std::string_view::npos;
}

// A plain name or a member path (`a`, `a.b`, `p->items`, `ns::v`, `this->v`): safe to put `.size()` after.
bool is_plain_path(const std::vector<std::string>& toks) {
  if (toks.empty()) return false;
  bool want_name = true;
  for (const auto& t : toks) {
    if (want_name) {
      if (!is_identifier(t)) return false;
    } else if (t != "." && t != "->" && t != "::") {
      return false;
    }
    want_name = !want_name;
  }
  return !want_name;
}

// The innermost DeclStmt of `fn` that holds `decl`'s name.
std::optional<CXCursor> enclosing_decl_stmt(CXCursor decl, CXCursor fn) {
  unsigned name = location(decl);
  std::optional<CXCursor> best;
  walk(fn, [&](CXCursor c) {
    if (kind(c) == CXCursor_DeclStmt && extent_start(c) <= name && name < extent_end(c)) best = c;
  });
  return best;
}

}  // namespace

unsigned extent_start(CXCursor c) { return offset_of(clang_getRangeStart(clang_getCursorExtent(c))); }
unsigned extent_end(CXCursor c) { return offset_of(clang_getRangeEnd(clang_getCursorExtent(c))); }
unsigned location(CXCursor c) { return offset_of(clang_getCursorLocation(c)); }

bool is_ident_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<CXCursor> of_kind(const std::vector<CXCursor>& nodes, CXCursorKind k) {
  std::vector<CXCursor> out;
  for (CXCursor c : nodes)
    if (kind(c) == k) out.push_back(c);
  return out;
}

std::vector<CXCursor> subtree(CXCursor node) {
  std::vector<CXCursor> out;
  walk(node, [&](CXCursor c) { out.push_back(c); });
  return out;
}

std::vector<CXCursor> loops(const std::vector<CXCursor>& nodes) {
  std::vector<CXCursor> out;
  for (CXCursor c : nodes)
    if (kind(c) == CXCursor_ForStmt || kind(c) == CXCursor_CXXForRangeStmt) out.push_back(c);
  return out;
}

std::string join_tokens(const std::vector<std::string>& toks, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < toks.size(); ++i) {
    if (i > from && needs_space(toks[i - 1], toks[i])) out += ' ';
    out += toks[i];
  }
  return out;
}

std::optional<std::string> for_bound(CXCursor for_stmt) {
  for (CXCursor child : children(for_stmt)) {
    if (kind(child) != CXCursor_BinaryOperator) continue;
    auto toks = token_spellings(child);
    auto lt = std::find(toks.begin(), toks.end(), "<");
    if (lt == toks.end()) continue;
    std::size_t from = static_cast<std::size_t>(lt - toks.begin()) + 1;
    if (from >= toks.size()) return std::nullopt;
    return join_tokens(toks, from, toks.size());
  }
  return std::nullopt;
}

std::optional<std::string> range_bound(CXCursor stmt) {
  auto toks = token_spellings(stmt);
  auto colon = std::find(toks.begin(), toks.end(), ":");
  if (colon == toks.end()) return std::nullopt;
  std::vector<std::string> rng;
  int depth = 0;
  for (auto it = colon + 1; it != toks.end(); ++it) {
    if (*it == "(") {
      ++depth;
    } else if (*it == ")") {
      if (depth == 0) break;
      --depth;
    }
    rng.push_back(*it);
  }
  if (rng.empty()) return std::nullopt;
  for (const auto& t : rng)
    if (t == "(" || t == "[") return std::nullopt;
  std::string text(util::strip(join_tokens(rng, 0, rng.size())));
  if (text.empty()) return std::nullopt;
  // `*p` or `c ? a : b` need parentheses, or `.size()` would bind to their last operand.
  if (!is_plain_path(rng)) text = "(" + text + ")";
  return text + ".size()";
}

std::optional<std::string> loop_bound(CXCursor stmt) {
  return kind(stmt) == CXCursor_CXXForRangeStmt ? range_bound(stmt) : for_bound(stmt);
}

bool is_call_on(CXCursor call, std::string_view var, std::string_view method) {
  auto toks = token_spellings(call);
  return toks.size() >= 3 && toks[0] == var && toks[1] == "." && toks[2] == method;
}

bool is_op_on(CXCursor node, std::string_view var, std::string_view op) {
  auto toks = token_spellings(node);
  return toks.size() >= 2 && toks[0] == var && toks[1] == op;
}

bool has_method_call(const std::vector<CXCursor>& cursors, std::string_view var,
                     const std::vector<std::string_view>& methods) {
  for (CXCursor c : cursors) {
    if (kind(c) != CXCursor_CallExpr) continue;
    auto toks = token_spellings(c);
    if (toks.size() < 3 || toks[0] != var || toks[1] != ".") continue;
    for (auto m : methods)
      if (toks[2] == m) return true;
  }
  return false;
}

std::size_t stmt_end(const std::string& source, CXCursor decl, CXCursor fn) {
  std::size_t name = std::min<std::size_t>(location(decl), source.size());
  auto stmt = enclosing_decl_stmt(decl, fn);
  if (!stmt) return name;
  // Tokens know string literals, comments and nesting; the ';' that ends the statement is the first one at
  // bracket depth 0 after the name, never one inside an initialiser's lambda or literal.
  int depth = 0;
  for (const Token& t : tokens(*stmt)) {
    if (t.start < name) continue;
    const std::string& s = t.spelling;
    if (s == "(" || s == "[" || s == "{") {
      ++depth;
    } else if (s == ")" || s == "]" || s == "}") {
      --depth;
    } else if (s == ";" && depth == 0) {
      return std::min<std::size_t>(t.end, source.size());
    }
  }
  return name;
}

namespace {

// The primary class template that a canonical, unqualified record type specializes; null when none.
CXCursor primary_template(CXType t) {
  CXType c = clang_getCanonicalType(t);
  if (c.kind != CXType_Record || clang_isConstQualifiedType(c) != 0 || clang_isVolatileQualifiedType(c) != 0)
    return clang_getNullCursor();
  CXCursor tmpl = clang_getSpecializedCursorTemplate(clang_getTypeDeclaration(c));
  // An instantiation of a partial specialization (`vector<bool>`) names that one first.
  while (!is_null(tmpl) && kind(tmpl) == CXCursor_ClassTemplatePartialSpecialization)
    tmpl = clang_getSpecializedCursorTemplate(tmpl);
  if (is_null(tmpl) || kind(tmpl) != CXCursor_ClassTemplate) return clang_getNullCursor();
  return clang_getCanonicalCursor(tmpl);
}

// Declared in namespace std at file scope, directly or through inline namespaces only.
bool in_std(CXCursor decl) {
  CXCursor p = clang_getCursorSemanticParent(decl);
  while (!is_null(p) && kind(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
    p = clang_getCursorSemanticParent(p);
  if (is_null(p) || kind(p) != CXCursor_Namespace || spelling(p) != "std") return false;
  CXCursor outer = clang_getCursorSemanticParent(p);
  return !is_null(outer) && kind(outer) == CXCursor_TranslationUnit;
}

CXCursor std_template(CXType t) {
  CXCursor tmpl = primary_template(t);
  return !is_null(tmpl) && in_std(tmpl) ? tmpl : clang_getNullCursor();
}

bool is_char(CXType t) {
  CXTypeKind k = clang_getCanonicalType(t).kind;
  return k == CXType_Char_S || k == CXType_Char_U;
}

}  // namespace

std::optional<StdContainer> std_container(CXType t) {
  CXCursor tmpl = std_template(t);
  if (is_null(tmpl)) return std::nullopt;
  std::string name = spelling(tmpl);
  if (name == "vector") return StdContainer::vector;
  if (name == "map") return StdContainer::map;
  if (name == "list") return StdContainer::list;
  if (name == "unordered_map") return StdContainer::unordered_map;
  CXType canon = clang_getCanonicalType(t);
  if (name == "basic_string" && clang_Type_getNumTemplateArguments(canon) >= 1 &&
      is_char(clang_Type_getTemplateArgumentAsType(canon, 0)))
    return StdContainer::string;
  return std::nullopt;
}

std::optional<Span> written_container(CXCursor decl) {
  CXCursor tmpl = std_template(clang_getCursorType(decl));
  if (is_null(tmpl)) return std::nullopt;
  // The qualifier spelled before a template name is the run of namespace references just before it.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t qualifier = NONE;
  for (CXCursor child : children(decl)) {
    if (kind(child) == CXCursor_NamespaceRef) {
      if (qualifier == NONE) qualifier = extent_start(child);
      continue;
    }
    if (kind(child) == CXCursor_TemplateRef &&
        clang_equalCursors(clang_getCanonicalCursor(clang_getCursorReferenced(child)), tmpl) != 0)
      return Span{qualifier == NONE ? extent_start(child) : qualifier, extent_end(child)};
    qualifier = NONE;
  }
  return std::nullopt;
}

std::optional<Span> container_name_span(CXCursor decl, const std::string& source) {
  // A name that a macro spells has no place of its own in the text: treated like an alias.
  auto written = written_container(decl);
  if (written && written->first < written->second && written->second <= source.size()) {
    std::string name = spelling(std_template(clang_getCursorType(decl)));
    if (written->second - written->first >= name.size() &&
        source.compare(written->second - name.size(), name.size(), name) == 0)
      return written;
  }
  if (clang_getCursorType(decl).kind == CXType_Auto) return std::nullopt;
  return Span{extent_start(decl), extent_start(decl)};
}

std::string template_arg_text(std::string_view s, unsigned i) {
  std::string_view inner;
  auto lt = s.find('<');
  auto gt = s.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    inner = s.substr(lt + 1, gt - lt - 1);
  std::vector<std::string> pieces(1);
  int depth = 0;
  for (char c : inner) {
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ',' && depth == 0) {
      pieces.emplace_back();
      continue;
    }
    pieces.back() += c;
  }
  if (i >= pieces.size()) return "";
  return std::string(util::strip(pieces[i]));
}

std::string template_arg(CXType t, unsigned i) {
  int n = clang_Type_getNumTemplateArguments(t);
  // A type named through an alias or typedef has its arguments only in its canonical form.
  if (n < 0) {
    CXType canon = clang_getCanonicalType(t);
    if (clang_Type_getNumTemplateArguments(canon) >= 0) t = canon, n = clang_Type_getNumTemplateArguments(t);
  }
  if (n > 0 && static_cast<unsigned>(n) > i) {
    CXType arg = clang_Type_getTemplateArgumentAsType(t, i);
    if (arg.kind != CXType_Invalid) return spelling(arg);
    return "";
  }
  return template_arg_text(spelling(t), i);
}

}  // namespace quorvane::adapters::cpp::analysis::detail
