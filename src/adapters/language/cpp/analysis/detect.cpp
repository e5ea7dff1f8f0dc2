#include "adapters/language/cpp/analysis/detect.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

unsigned offset_of(CXSourceLocation loc) {
  unsigned off = 0;
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &off);
  return off;
}

unsigned extent_start(CXCursor c) { return offset_of(clang_getRangeStart(clang_getCursorExtent(c))); }
unsigned extent_end(CXCursor c) { return offset_of(clang_getRangeEnd(clang_getCursorExtent(c))); }
unsigned location(CXCursor c) { return offset_of(clang_getCursorLocation(c)); }

CXCursorKind kind(CXCursor c) { return clang_getCursorKind(c); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_ident_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// Identifiers, keywords and number literals: two of them side by side need a space to stay two tokens.
bool word_like(std::string_view tok) { return !tok.empty() && is_ident_char(tok.front()) && is_ident_char(tok.back()); }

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
  static constexpr std::string_view pairs[] = {"//", "/*", "++", "--", "->", "&&", "||", "<<", ">>", "::", "##",
                                               "..", ".*", "<:", ":>", "<%", "%>", "%:"};
  const char pair[2] = {a, b};
  for (auto p : pairs)
    if (p == std::string_view(pair, 2)) return true;
  // `=` after any operator character makes a compound operator or a comparison.
  return b == '=' && std::string_view("+-*/%&|^!=<>").find(a) != std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<CXCursor> of_kind(const std::vector<CXCursor>& nodes, CXCursorKind k) {
  std::vector<CXCursor> out;
  for (CXCursor c : nodes)
    if (kind(c) == k) out.push_back(c);
  return out;
}

std::string type_text(CXCursor c) { return spelling(clang_getCursorType(c)); }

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

std::optional<std::size_t> std_template_offset(CXCursor decl, const std::string& source, std::string_view name,
                                               std::string_view text) {
  for (CXCursor child : children(decl)) {
    if (kind(child) != CXCursor_TemplateRef || spelling(child) != name) continue;
    unsigned b = extent_start(child);
    if (b < 5) continue;
    std::size_t s = b - 5;
    if (source.compare(s, text.size(), text) == 0) return s;
  }
  return std::nullopt;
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

// Every-site collector over the in-file functions, parsed with the calling thread's flags.
template <class Detect>
auto collect(const std::string& source, Detect&& detect) {
  using Site = typename std::invoke_result_t<Detect&, CXCursor, const std::string&>::value_type;
  std::vector<Site> out;
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    if (auto site = detect(fn, source)) out.push_back(std::move(*site));
  }
  return out;
}

template <class Site>
std::optional<Site> first(std::vector<Site> sites) {
  if (sites.empty()) return std::nullopt;
  return std::move(sites.front());
}

template <class Site>
std::optional<Site> named(std::vector<Site> sites, const std::string& func) {
  for (auto& s : sites)
    if (s.func == func) return std::move(s);
  return std::nullopt;
}

// The growth loop of `var` among `loop_list`, by the detector's growth test.
template <class Grows>
std::optional<CXCursor> first_growing_loop(const std::vector<CXCursor>& loop_list, Grows&& grows) {
  for (CXCursor l : loop_list)
    if (grows(l)) return l;
  return std::nullopt;
}

}  // namespace

namespace detail {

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

bool is_string(CXType t) {
  std::string s = spelling(t);
  return starts_with(s, "std::string") || s.find("basic_string<char") != std::string::npos;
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

bool has_plus_assign(const std::vector<CXCursor>& cursors, std::string_view var) {
  for (CXCursor c : cursors) {
    if (kind(c) != CXCursor_CallExpr && kind(c) != CXCursor_CompoundAssignOperator) continue;
    if (is_op_on(c, var, "+=")) return true;
  }
  return false;
}

bool has_subscript(const std::vector<std::string>& toks, std::string_view var) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i] == var && toks[i + 1] == "[") return true;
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

std::optional<std::size_t> std_map_offset(CXCursor decl, const std::string& source) {
  return std_template_offset(decl, source, "map", "std::map");
}

std::optional<std::size_t> std_list_offset(CXCursor decl, const std::string& source) {
  return std_template_offset(decl, source, "list", "std::list");
}

std::string template_arg_text(std::string_view s, unsigned i) {
  std::string_view inner;
  auto lt = s.find('<');
  auto gt = s.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) inner = s.substr(lt + 1, gt - lt - 1);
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
  if (n > 0 && static_cast<unsigned>(n) > i) {
    CXType arg = clang_Type_getTemplateArgumentAsType(t, i);
    if (arg.kind != CXType_Invalid) return spelling(arg);
    return "";
  }
  return template_arg_text(spelling(t), i);
}

bool is_list_unsafe_call(const std::vector<std::string>& toks) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i] != ".") continue;
    if (std::find(LIST_UNSAFE.begin(), LIST_UNSAFE.end(), toks[i + 1]) != LIST_UNSAFE.end()) return true;
  }
  return false;
}

std::optional<GrowthSite> growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::vector")) continue;
    std::string var = spelling(v);
    if (has_method_call(calls, var, {"reserve"})) continue;
    auto loop = first_growing_loop(loop_list, [&](CXCursor l) {
      return has_method_call(of_kind(subtree(l), CXCursor_CallExpr), var, {"push_back", "emplace_back"});
    });
    if (!loop) continue;
    return GrowthSite{.func = spelling(fn),
                      .var = var,
                      .bound = loop_bound(*loop),
                      .insert_at = stmt_end(source, v, fn),
                      .elem_type = template_arg(clang_getCursorType(v), 0)};
  }
  return std::nullopt;
}

std::optional<GrowthSite> string_growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !is_string(clang_getCursorType(v))) continue;
    std::string var = spelling(v);
    if (has_method_call(calls, var, {"reserve"})) continue;
    auto loop = first_growing_loop(loop_list, [&](CXCursor l) {
      auto inner = subtree(l);
      return has_method_call(inner, var, {"append", "push_back"}) || has_plus_assign(inner, var);
    });
    if (!loop) continue;
    return GrowthSite{.func = spelling(fn),
                      .var = var,
                      .bound = loop_bound(*loop),
                      .insert_at = stmt_end(source, v, fn),
                      .elem_type = "char"};
  }
  return std::nullopt;
}

std::optional<GrowthSite> umap_growth_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  auto loop_list = loops(nodes);
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::unordered_map")) continue;
    std::string var = spelling(v);
    if (has_method_call(calls, var, {"reserve"})) continue;
    for (CXCursor l : loop_list) {
      bool grows = has_method_call(of_kind(subtree(l), CXCursor_CallExpr), var, {"insert", "emplace"}) ||
                   has_subscript(token_spellings(l), var);
      if (!grows) continue;
      auto bound = loop_bound(l);
      if (!bound || bound->empty()) continue;
      return GrowthSite{.func = spelling(fn),
                        .var = var,
                        .bound = std::move(bound),
                        .insert_at = stmt_end(source, v, fn),
                        .elem_type = ""};
    }
  }
  return std::nullopt;
}

std::optional<MapSite> map_in_fn(CXCursor fn, const std::string& source) {
  for (CXCursor v : subtree(fn)) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::map")) continue;
    auto ts = std_map_offset(v, source);
    if (!ts) continue;
    CXType t = clang_getCursorType(v);
    return MapSite{.func = spelling(fn),
                   .var = spelling(v),
                   .key = template_arg(t, 0),
                   .val = template_arg(t, 1),
                   .type_start = *ts,
                   .type_end = *ts + 8};
  }
  return std::nullopt;
}

std::optional<ListSite> list_in_fn(CXCursor fn, const std::string& source) {
  auto nodes = subtree(fn);
  auto calls = of_kind(nodes, CXCursor_CallExpr);
  std::vector<std::unordered_set<std::string>> unsafe_calls;
  for (CXCursor c : calls) {
    auto toks = token_spellings(c);
    if (is_list_unsafe_call(toks)) unsafe_calls.emplace_back(toks.begin(), toks.end());
  }
  for (CXCursor v : nodes) {
    if (kind(v) != CXCursor_VarDecl || !starts_with(type_text(v), "std::list")) continue;
    std::string var = spelling(v);
    if (!has_method_call(calls, var, {"push_back", "emplace_back"})) continue;
    bool unsafe = std::any_of(unsafe_calls.begin(), unsafe_calls.end(),
                              [&](const std::unordered_set<std::string>& s) { return s.count(var) > 0; });
    if (unsafe) continue;
    auto ts = std_list_offset(v, source);
    if (!ts) continue;
    return ListSite{.func = spelling(fn),
                    .var = var,
                    .elem = template_arg(clang_getCursorType(v), 0),
                    .type_start = *ts,
                    .type_end = *ts + 9};
  }
  return std::nullopt;
}

std::optional<FuseSite> fuse_in_fn(CXCursor fn, const std::string& source) {
  std::optional<FuseSite> site;
  walk(fn, [&](CXCursor node) {
    if (kind(node) != CXCursor_IfStmt) return true;
    auto kids = children(node);
    if (kids.size() < 2) return true;
    auto ct = tokens(kids[0]);
    if (ct.size() < 6 || ct[1].spelling != "." || ct[2].spelling != "count" || ct[3].spelling != "(" ||
        ct[5].spelling != ")")
      return true;
    const std::string& var = ct[0].spelling;
    const std::string& key = ct[4].spelling;
    std::string_view unsigned_key = key;
    while (!unsigned_key.empty() && unsigned_key.front() == '-') unsigned_key.remove_prefix(1);
    if (!is_identifier(key) && !is_decimal(unsigned_key)) return true;
    // Only comparisons that mean "present": the rewrite tests `find(...) != end()`, so `== 0`, `> 1` and the
    // like would invert or change the condition.
    if (ct.size() != 6) {
      if (ct.size() != 8) return true;
      const std::string& op = ct[6].spelling;
      const std::string& lit = ct[7].spelling;
      bool present = (op == ">" && lit == "0") || (op == "!=" && lit == "0") || (op == ">=" && lit == "1") ||
                     (op == "==" && lit == "1");
      if (!present) return true;
    }
    auto tt = tokens(kids[1]);
    std::vector<Span> accesses;
    std::size_t n = tt.size();
    for (std::size_t i = 0; i < n;) {
      if (i + 5 < n && tt[i].spelling == var && tt[i + 1].spelling == "." && tt[i + 2].spelling == "at" &&
          tt[i + 3].spelling == "(" && tt[i + 4].spelling == key && tt[i + 5].spelling == ")") {
        accesses.emplace_back(tt[i].start, tt[i + 5].end);
        i += 6;
      } else if (i + 3 < n && tt[i].spelling == var && tt[i + 1].spelling == "[" && tt[i + 2].spelling == key &&
                 tt[i + 3].spelling == "]") {
        accesses.emplace_back(tt[i].start, tt[i + 3].end);
        i += 4;
      } else {
        ++i;
      }
    }
    if (accesses.empty()) return true;
    std::size_t if_start = std::min<std::size_t>(extent_start(node), source.size());
    auto nl = source.rfind('\n', if_start == 0 ? 0 : if_start - 1);
    std::size_t line_start = (nl == std::string::npos || nl >= if_start) ? 0 : nl + 1;
    std::string lead = source.substr(line_start, if_start - line_start);
    site = FuseSite{.func = spelling(fn),
                    .var = var,
                    .key = key,
                    .if_start = if_start,
                    .cond_start = ct.front().start,
                    .cond_end = ct.back().end,
                    .accesses = std::move(accesses),
                    .indent = util::strip(lead).empty() ? lead : std::string()};
    return false;
  });
  return site;
}

std::vector<ByValSite> byval_in_fn(CXCursor fn, const std::string& source) {
  std::vector<ByValSite> out;
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    CXCursor p = clang_Cursor_getArgument(fn, static_cast<unsigned>(i));
    CXType t = clang_getCursorType(p);
    if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference || t.kind == CXType_Pointer) continue;
    if (clang_getCanonicalType(t).kind != CXType_Record) continue;
    std::size_t start = extent_start(p), end = extent_end(p), name_off = location(p);
    std::string name = spelling(p);
    if (name.empty() || name_off <= start || end > source.size() || name_off > end) continue;
    std::string old_text = source.substr(start, end - start);
    if (old_text.find('=') != std::string::npos) continue;
    std::string type_text(util::rstrip(std::string_view(source).substr(start, name_off - start)));
    if (type_text.empty()) continue;
    // Already const only when `const` is a whole word: `const_buffer b` still needs one.
    bool has_const = starts_with(type_text, "const") && (type_text.size() == 5 || !is_ident_char(type_text[5]));
    std::string new_text = (has_const ? "" : "const ") + type_text + "& " + name;
    if (new_text == old_text) continue;
    out.push_back(ByValSite{.func = spelling(fn),
                            .start = start,
                            .end = end,
                            .new_text = std::move(new_text),
                            .old_text = std::move(old_text)});
  }
  return out;
}

}  // namespace detail

std::vector<GrowthSite> all_growth(const std::string& source) { return collect(source, detail::growth_in_fn); }
std::optional<GrowthSite> growth_ast(const std::string& source) { return first(all_growth(source)); }
std::optional<GrowthSite> growth_in_ast(const std::string& source, const std::string& func) {
  return named(all_growth(source), func);
}

std::vector<GrowthSite> all_string_growth(const std::string& source) {
  return collect(source, detail::string_growth_in_fn);
}
std::optional<GrowthSite> string_growth_in_ast(const std::string& source, const std::string& func) {
  return named(all_string_growth(source), func);
}

std::vector<GrowthSite> all_umap_growth(const std::string& source) {
  return collect(source, detail::umap_growth_in_fn);
}
std::optional<GrowthSite> umap_growth_in_ast(const std::string& source, const std::string& func) {
  return named(all_umap_growth(source), func);
}

std::vector<MapSite> all_map(const std::string& source) { return collect(source, detail::map_in_fn); }
std::optional<MapSite> map_ast(const std::string& source) { return first(all_map(source)); }
std::optional<MapSite> map_in_ast(const std::string& source, const std::string& func) {
  return named(all_map(source), func);
}

std::vector<ListSite> all_list(const std::string& source) { return collect(source, detail::list_in_fn); }
std::optional<ListSite> list_ast(const std::string& source) { return first(all_list(source)); }
std::optional<ListSite> list_in_ast(const std::string& source, const std::string& func) {
  return named(all_list(source), func);
}

std::vector<FuseSite> all_fuse(const std::string& source) { return collect(source, detail::fuse_in_fn); }
std::optional<FuseSite> fuse_ast(const std::string& source) { return first(all_fuse(source)); }
std::optional<FuseSite> fuse_in_ast(const std::string& source, const std::string& func) {
  return named(all_fuse(source), func);
}

std::vector<ByValSite> byval_params(const std::string& source) {
  std::vector<ByValSite> out;
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    auto sites = detail::byval_in_fn(fn, source);
    out.insert(out.end(), std::make_move_iterator(sites.begin()), std::make_move_iterator(sites.end()));
  }
  return out;
}

std::optional<ByValSite> byval_in_ast(const std::string& source, const std::string& func) {
  for (auto& s : byval_params(source))
    if (s.func == func) return std::move(s);
  return std::nullopt;
}

std::vector<std::string> all_functions(const std::string& source) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    if (clang_isCursorDefinition(fn) == 0) continue;
    std::string name = spelling(fn);
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::optional<Span> func_span(const std::string& source, const std::string& func) {
  FunctionListPtr list = infile_funcs(source, extra());
  auto lk = list->lock();
  for (CXCursor fn : list->funcs) {
    if (clang_isCursorDefinition(fn) == 0 || spelling(fn) != func) continue;
    return Span{extent_start(fn), extent_end(fn)};
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis
