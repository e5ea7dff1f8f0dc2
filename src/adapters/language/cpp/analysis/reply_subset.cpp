#include "adapters/language/cpp/analysis/reply_subset.hpp"

#include <clang-c/Index.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// One construct outside the subset. `key` tells it apart from the original's constructs of the same kind (a
// cast by its types, a name by its spelling); `at` orders the findings by where they stand in the code.
struct Finding {
  unsigned at = 0;
  std::string key;
  std::string message;
};

using Findings = std::vector<Finding>;

void add(Findings& out, unsigned at, std::string message, const std::string& detail = {}) {
  std::string key = detail.empty() ? message : message + "\n" + detail;
  out.push_back({at, std::move(key), std::move(message)});
}

// Reserved names that compute a value from their arguments alone (bit counts, byte swaps, overflow-checked
// arithmetic, hints, the memory builtins) and the qualifier and attribute syntax that change no linkage.
constexpr std::array<std::string_view, 53> PURE_RESERVED = {"__builtin_popcount",
                                                            "__builtin_popcountl",
                                                            "__builtin_popcountll",
                                                            "__builtin_clz",
                                                            "__builtin_clzl",
                                                            "__builtin_clzll",
                                                            "__builtin_ctz",
                                                            "__builtin_ctzl",
                                                            "__builtin_ctzll",
                                                            "__builtin_clrsb",
                                                            "__builtin_clrsbl",
                                                            "__builtin_clrsbll",
                                                            "__builtin_ffs",
                                                            "__builtin_ffsl",
                                                            "__builtin_ffsll",
                                                            "__builtin_parity",
                                                            "__builtin_parityl",
                                                            "__builtin_parityll",
                                                            "__builtin_bswap16",
                                                            "__builtin_bswap32",
                                                            "__builtin_bswap64",
                                                            "__builtin_add_overflow",
                                                            "__builtin_sub_overflow",
                                                            "__builtin_mul_overflow",
                                                            "__builtin_sadd_overflow",
                                                            "__builtin_saddl_overflow",
                                                            "__builtin_saddll_overflow",
                                                            "__builtin_uadd_overflow",
                                                            "__builtin_uaddl_overflow",
                                                            "__builtin_uaddll_overflow",
                                                            "__builtin_ssub_overflow",
                                                            "__builtin_ssubl_overflow",
                                                            "__builtin_ssubll_overflow",
                                                            "__builtin_usub_overflow",
                                                            "__builtin_usubl_overflow",
                                                            "__builtin_usubll_overflow",
                                                            "__builtin_smul_overflow",
                                                            "__builtin_smull_overflow",
                                                            "__builtin_smulll_overflow",
                                                            "__builtin_umul_overflow",
                                                            "__builtin_umull_overflow",
                                                            "__builtin_umulll_overflow",
                                                            "__builtin_expect",
                                                            "__builtin_assume_aligned",
                                                            "__builtin_prefetch",
                                                            "__builtin_memcpy",
                                                            "__builtin_memmove",
                                                            "__builtin_memset",
                                                            "__builtin_memcmp",
                                                            "__restrict",
                                                            "__restrict__",
                                                            "__attribute__",
                                                            "__attribute"};

// Attributes that only steer code generation or diagnostics: none places, names, exports or runs code.
// Promises the optimiser may act on (pure, nonnull, noreturn) are left out: a false one behaves differently
// at another optimisation level.
constexpr std::array<std::string_view, 14> PURE_ATTRIBUTES = {
    "always_inline", "noinline",           "hot",         "cold",       "flatten",
    "unused",        "maybe_unused",       "aligned",     "likely",     "unlikely",
    "nodiscard",     "warn_unused_result", "fallthrough", "vector_size"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// C++ reserves names that begin with two underscores or with one and a capital letter.
bool reserved(std::string_view s) {
  return s.size() >= 2 && s[0] == '_' && (s[1] == '_' || (s[1] >= 'A' && s[1] <= 'Z'));
}

bool harness_name(std::string_view s) { return s.rfind("quorvane", 0) == 0 || s.rfind("QUORVANE", 0) == 0; }

bool is_punct(const KindedToken& t, std::string_view p) {
  return t.kind == CXToken_Punctuation && t.spelling == p;
}

bool is_word(const KindedToken& t) { return t.kind == CXToken_Identifier || t.kind == CXToken_Keyword; }

// Index of the token closing the bracket opened at `open`, or toks.size().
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

// An attribute's name without the `__name__` dress.
std::string_view bare_attribute(std::string_view s) {
  if (s.size() > 4 && s.substr(0, 2) == "__" && s.substr(s.size() - 2) == "__")
    return s.substr(2, s.size() - 4);
  return s;
}

// The names in the attribute list toks(from, to): each first word of an entry, after any `ns::` prefix; the
// indices of every word taken are marked in `seen` so that no other check reads them as names of the code.
void attribute_findings(const std::vector<KindedToken>& toks, std::size_t from, std::size_t to,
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
    if (!listed(PURE_ATTRIBUTES, bare))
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

// What libclang's own lexer reads in the definition: names and keywords, attributes.
void token_findings(CXCursor fn, const std::string& source, Findings& out) {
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
    if (is_punct(t, "[") && i + 1 < toks.size() && is_punct(toks[i + 1], "[")) {
      std::size_t close = closing(toks, i + 1);
      attribute_findings(toks, i + 2, close, seen, out);
      continue;
    }
    if (!is_word(t) || seen[i]) continue;
    const std::string& s = t.spelling;
    if ((s == "__attribute__" || s == "__attribute") && i + 2 < toks.size() && is_punct(toks[i + 1], "(") &&
        is_punct(toks[i + 2], "(")) {
      std::size_t close = closing(toks, i + 2);
      attribute_findings(toks, i + 3, close, seen, out);
      continue;
    }
    if (s == "asm") {
      add(out, t.start, "inline assembly");
    } else if (harness_name(s) && !(s.rfind("quorvane", 0) == 0 && locals.count(s) != 0 &&
                                    !(i + 1 < toks.size() && is_punct(toks[i + 1], "::")))) {
      add(out, t.start, "the rewrite uses the harness's name '" + s + "'");
    } else if (reserved(s) && !listed(PURE_RESERVED, s)) {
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

// Reserved names that a macro of the standard headers may expand to without telling one build from another:
// the variadic parameters, the null pointer constant, offsetof and the pure floating-point constants.
constexpr std::array<std::string_view, 15> PURE_EXPANSIONS = {
    "__builtin_offsetof",  "__VA_ARGS__",         "__VA_OPT__",     "__null",
    "__builtin_inf",       "__builtin_inff",      "__builtin_infl", "__builtin_huge_val",
    "__builtin_huge_valf", "__builtin_huge_vall", "__builtin_nan",  "__builtin_nanf",
    "__builtin_nanl",      "__builtin_nans",      "__builtin_nansf"};

// A compiler's predefined macro that describes the target's types (limits, widths, sizes, byte order): the
// same for every build for one machine. The compiler's name and version, the optimisation level and the
// dialect are not among them.
bool describes_target_types(std::string_view s) {
  if (s.size() < 5 || s.substr(0, 2) != "__" || s.substr(s.size() - 2) != "__") return false;
  for (std::string_view p : {"__SIZEOF_", "__ORDER_"})
    if (s.rfind(p, 0) == 0) return true;
  if (s == "__CHAR_BIT__" || s == "__BYTE_ORDER__") return true;
  for (std::string_view q :
       {"_MAX__", "_MIN__", "_WIDTH__", "_TYPE__", "_EPSILON__", "_DIG__", "_MAX_EXP__", "_MIN_EXP__",
        "_MAX_10_EXP__", "_MIN_10_EXP__", "_DENORM_MIN__", "_C_SUFFIX__", "_HAS_DENORM__", "_HAS_INFINITY__",
        "_HAS_QUIET_NAN__", "_NORM_MAX__", "_RADIX__"})
    if (s.size() > q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0) return true;
  return false;
}

// One definition of a macro: its parameters and the words of its replacement list, the names that pasting
// fixed tokens forms included.
struct MacroDef {
  std::vector<std::string> params;
  std::vector<std::string> words;
  // It pastes a parameter into a name (beyond an integer literal's suffix): the name formed is made of the
  // caller's tokens and stands nowhere in the text.
  bool pastes_argument = false;
};

bool integer_suffix(std::string_view s) {
  return !s.empty() && s.find_first_not_of("uUlLzZ") == std::string_view::npos;
}

MacroDef read_macro(CXCursor def) {
  MacroDef out;
  std::vector<KindedToken> toks = kinded_tokens(def);
  std::size_t i = 1;  // after the name
  if (clang_Cursor_isMacroFunctionLike(def) != 0 && i < toks.size() && is_punct(toks[i], "(")) {
    for (++i; i < toks.size() && !is_punct(toks[i], ")"); ++i)
      if (is_word(toks[i])) out.params.push_back(toks[i].spelling);
    ++i;
  }
  auto param = [&](const KindedToken& t) {
    return t.spelling == "__VA_ARGS__" ||
           std::find(out.params.begin(), out.params.end(), t.spelling) != out.params.end();
  };
  for (std::size_t j = i; j < toks.size(); ++j) {
    if (is_word(toks[j])) out.words.push_back(toks[j].spelling);
    if (!(j + 2 < toks.size() && is_punct(toks[j + 1], "##")) || (j > i && is_punct(toks[j - 1], "##")))
      continue;
    // A run `a ## b ## c` from its first operand.
    std::vector<const KindedToken*> run{&toks[j]};
    for (std::size_t k = j + 1; k + 1 < toks.size() && is_punct(toks[k], "##"); k += 2)
      run.push_back(&toks[k + 1]);
    bool operands = std::none_of(run.begin(), run.end(),
                                 [](const KindedToken* t) { return t->kind == CXToken_Punctuation; });
    if (!operands) continue;  // `, ## __VA_ARGS__` drops a comma
    bool argument = std::any_of(run.begin(), run.end(), [&](const KindedToken* t) { return param(*t); });
    bool suffix = run.size() == 2 && param(*run[0]) && !param(*run[1]) && integer_suffix(run[1]->spelling);
    if (argument && !suffix) {
      out.pastes_argument = true;
    } else if (!argument) {
      std::string name;
      for (const KindedToken* t : run) name += t->spelling;
      out.words.push_back(std::move(name));
    }
  }
  return out;
}

// The names the compiler reads where the definition expands a macro: the replacement lists of the macros
// expanded in it, followed through the macros those name. The token check sees only the macro's own name.
class MacroReader {
 public:
  MacroReader(CXCursor root, unsigned from, unsigned to, Findings& out) : out_(out) {
    CXFile main = clang_getFile(clang_Cursor_getTranslationUnit(root), IN_FILE.data());
    visit_descendants(root, [&](CXCursor c) {
      CXCursorKind k = clang_getCursorKind(c);
      if (k == CXCursor_MacroDefinition) {
        defs_[spelling(c)].push_back(c);
      } else if (k == CXCursor_MacroExpansion) {
        unsigned at = 0;
        CXFile f = nullptr;
        clang_getExpansionLocation(clang_getCursorLocation(c), &f, nullptr, nullptr, &at);
        if (f != nullptr && main != nullptr && clang_File_isEqual(f, main) != 0 && at >= from && at < to)
          used_.emplace_back(at, spelling(c));
      }
      return Walk::Skip;  // preprocessing entities stand at the top level only
    });
  }

  void run() {
    for (const auto& [at, name] : used_) {
      std::unordered_set<std::string> seen{name};
      expand(at, name, name, seen, 0);
    }
  }

 private:
  void expand(unsigned at, const std::string& macro, const std::string& name,
              std::unordered_set<std::string>& seen, int depth) {
    auto it = defs_.find(name);
    if (it == defs_.end() || depth > 32) return;
    for (CXCursor c : it->second) {
      const MacroDef def = read_macro(c);
      if (def.pastes_argument) {
        const std::string m = "the rewrite pastes tokens into a name through the macro '" + name + "'";
        out_.push_back({at, m, m});
      }
      for (const std::string& w : def.words) {
        if (std::find(def.params.begin(), def.params.end(), w) != def.params.end()) continue;
        if (!seen.insert(w).second) continue;
        word(at, macro, w, seen, depth);
      }
    }
  }

  void word(unsigned at, const std::string& macro, const std::string& w,
            std::unordered_set<std::string>& seen, int depth) {
    const std::string through = " through the macro '" + macro + "'";
    auto push = [&](const std::string& key, const std::string& message) {
      out_.push_back({at, key, message});
    };
    if (w == "assert") {
      push("the rewrite adds an assert: its expansion depends on NDEBUG",
           "the rewrite adds an assert" + through + ": its expansion depends on NDEBUG");
      return;
    }
    if (harness_name(w)) {
      push("the rewrite uses the harness's name '" + w + "'",
           "the rewrite uses the harness's name '" + w + "'" + through);
      return;
    }
    if (w == "asm") {
      push("inline assembly", "inline assembly" + through);
      return;
    }
    if (w == "requires") {
      push("the rewrite adds a requires-expression", "the rewrite adds a requires-expression" + through);
      return;
    }
    auto def = defs_.find(w);
    if (reserved(w) && !listed(PURE_RESERVED, w) && !listed(PURE_EXPANSIONS, w)) {
      // A header's reserved macro is read through its own definition; the compiler's own macros and names
      // that are no macro at all (__LINE__, __builtin_FILE, __atomic_*) are what the compiler says they are.
      bool header_macro =
          def != defs_.end() && std::any_of(def->second.begin(), def->second.end(),
                                            [](CXCursor c) { return location_file(c) != nullptr; });
      if (!header_macro && !(def != defs_.end() && describes_target_types(w))) {
        push("the rewrite uses the reserved identifier '" + w + "'",
             "the rewrite uses the reserved identifier '" + w + "'" + through);
        return;
      }
    }
    if (def != defs_.end()) expand(at, macro, w, seen, depth + 1);
  }

  Findings& out_;
  std::unordered_map<std::string, std::vector<CXCursor>> defs_;
  std::vector<std::pair<unsigned, std::string>> used_;
};

unsigned offset(CXSourceLocation loc) {
  unsigned off = 0;
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &off);
  return off;
}
unsigned start_of(CXCursor c) { return offset(clang_getRangeStart(clang_getCursorExtent(c))); }
unsigned end_of(CXCursor c) { return offset(clang_getRangeEnd(clang_getCursorExtent(c))); }

CXCursorKind kind_of(CXCursor c) { return clang_getCursorKind(c); }

bool function_like(CXCursorKind k) {
  return k == CXCursor_FunctionDecl || k == CXCursor_CXXMethod || k == CXCursor_FunctionTemplate ||
         k == CXCursor_ConversionFunction;
}

bool is_record(CXCursorKind k) {
  return k == CXCursor_ClassDecl || k == CXCursor_StructDecl || k == CXCursor_UnionDecl ||
         k == CXCursor_ClassTemplate || k == CXCursor_ClassTemplatePartialSpecialization;
}

bool is_const_object(CXType t) { return is_const_storage(t, References::strip); }

// Volatile at any level of pointers, references and arrays.
bool volatile_anywhere(CXType t) {
  for (int depth = 0; depth < 32; ++depth) {
    t = clang_getCanonicalType(t);
    if (clang_isVolatileQualifiedType(t) != 0) return true;
    switch (t.kind) {
      case CXType_Pointer:
      case CXType_LValueReference:
      case CXType_RValueReference:
      case CXType_MemberPointer:
        t = clang_getPointeeType(t);
        break;
      case CXType_ConstantArray:
      case CXType_IncompleteArray:
      case CXType_VariableArray:
        t = clang_getArrayElementType(t);
        break;
      default:
        return false;
    }
  }
  return false;
}

enum class Shape { integer, pointer, function, other };

Shape shape_of(CXType t) {
  t = clang_getCanonicalType(t);
  switch (t.kind) {
    case CXType_Pointer:
    case CXType_BlockPointer:
    case CXType_MemberPointer:
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return Shape::pointer;
    case CXType_FunctionProto:
    case CXType_FunctionNoProto:
      return Shape::function;
    case CXType_Enum:
      return Shape::integer;
    default:
      // Every integer kind lies between these two; bool does not, and a test of a pointer is no forgery.
      if (t.kind >= CXType_Char_U && t.kind <= CXType_Int128) return Shape::integer;
      return Shape::other;
  }
}

// What a pointer, an array or a function designator points at (a function designator: itself).
CXType pointee_of(CXType t) {
  t = clang_getCanonicalType(t);
  switch (t.kind) {
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return clang_getCanonicalType(clang_getArrayElementType(t));
    case CXType_FunctionProto:
    case CXType_FunctionNoProto:
      return t;
    default:
      return clang_getCanonicalType(clang_getPointeeType(t));
  }
}

// A canonical type's spelling without its outermost qualifiers.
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

// Whether an object of type `t` holds a pointer (or a reference) in its bytes. A class whose layout is not
// plain (not POD) may hide one behind what libclang shows, so it counts as holding one.
bool holds_pointer(CXType t, int depth = 0) {
  t = clang_getCanonicalType(t);
  if (depth > 8) return true;
  switch (t.kind) {
    case CXType_Pointer:
    case CXType_BlockPointer:
    case CXType_MemberPointer:
    case CXType_LValueReference:
    case CXType_RValueReference:
      return true;
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return holds_pointer(clang_getArrayElementType(t), depth + 1);
    case CXType_Record: {
      if (clang_isPODType(t) == 0) return true;
      struct Seen {
        int depth;
        bool found = false;
      } seen{depth};
      clang_Type_visitFields(
          t,
          [](CXCursor f, CXClientData d) {
            auto* s = static_cast<Seen*>(d);
            s->found = holds_pointer(clang_getCursorType(f), s->depth + 1);
            return s->found ? CXVisit_Break : CXVisit_Continue;
          },
          &seen);
      if (seen.found) return true;
      for (CXCursor k : children(clang_getTypeDeclaration(t)))
        if (clang_getCursorKind(k) == CXCursor_CXXBaseSpecifier &&
            holds_pointer(clang_getCursorType(k), depth + 1))
          return true;
      return false;
    }
    default:
      return false;
  }
}

// What a pointer to void or to bytes shows of the object behind it.
bool byte_view(CXType pointee) {
  switch (clang_getCanonicalType(pointee).kind) {
    case CXType_Void:
    case CXType_Char_U:
    case CXType_UChar:
    case CXType_Char_S:
    case CXType_SChar:
      return true;
    default:
      return unqualified(pointee) == "std::byte";
  }
}

bool drops_qualifier(CXType from, CXType to) {
  bool c = clang_isConstQualifiedType(from) != 0 && clang_isConstQualifiedType(to) == 0;
  bool v = clang_isVolatileQualifiedType(from) != 0 && clang_isVolatileQualifiedType(to) == 0;
  return c || v;
}

CXCursor last_expression_child(CXCursor c) {
  CXCursor found = clang_getNullCursor();
  for (CXCursor k : children(c))
    if (clang_isExpression(kind_of(k)) != 0) found = k;
  return found;
}

// A cast's operand and result types, which tell it from the original's casts.
std::string cast_types(CXCursor c) {
  CXCursor operand = last_expression_child(c);
  std::string from = is_null(operand) ? "?" : spelling(clang_getCanonicalType(clang_getCursorType(operand)));
  return from + " -> " + spelling(clang_getCanonicalType(clang_getCursorType(c)));
}

bool bit_cast_call(CXCursor c);

// The cast at `c`: between a pointer and an integer, between pointers to unrelated types, or dropping a
// qualifier of what a pointer points at. A cast the original has with the same two types is no finding.
void cast_findings(CXCursor c, Findings& out) {
  CXCursor operand = last_expression_child(c);
  if (is_null(operand)) return;
  CXType to = clang_getCanonicalType(clang_getCursorType(c));
  CXType from = clang_getCanonicalType(clang_getCursorType(operand));
  if (to.kind == CXType_Invalid || from.kind == CXType_Invalid) return;
  const unsigned at = end_of(c);  // after what it converts, which a finding of its own may name
  const std::string detail = spelling(from) + " -> " + spelling(to);
  Shape ts = shape_of(to);
  Shape fs = shape_of(from);
  bool pointer_from = fs == Shape::pointer || fs == Shape::function;
  if ((ts == Shape::pointer && fs == Shape::integer) || (pointer_from && ts == Shape::integer)) {
    add(out, at, "the rewrite casts between a pointer and an integer", detail);
    return;
  }
  if (ts != Shape::pointer && !pointer_from && bit_cast_call(c) &&
      (holds_pointer(to) || holds_pointer(from)) &&
      !(holds_pointer(to) && holds_pointer(from) && unqualified(to) == unqualified(from))) {
    add(out, at, "the rewrite copies bytes between a pointer and another type", detail);
    return;
  }
  if (ts != Shape::pointer || !pointer_from) return;
  CXType tp = pointee_of(to);
  CXType fp = pointee_of(from);
  bool code = shape_of(tp) == Shape::function || shape_of(fp) == Shape::function ||
              to.kind == CXType_MemberPointer || from.kind == CXType_MemberPointer;
  // To void or to bytes: any object may be read as bytes, and no pointer comes out that was not one already.
  bool bytes = tp.kind == CXType_Char_U || tp.kind == CXType_UChar || tp.kind == CXType_Char_S ||
               tp.kind == CXType_SChar || unqualified(tp) == "std::byte";
  if (!code && unqualified(tp) != unqualified(fp) && (tp.kind == CXType_Void || bytes) && holds_pointer(fp)) {
    // Bytes written through the view forge the pointer; bytes read show an address.
    add(out, at, "the rewrite views the bytes of a pointer", detail);
    return;
  }
  if (unqualified(tp) == unqualified(fp) || (!code && (tp.kind == CXType_Void || bytes))) {
    if (drops_qualifier(fp, tp)) add(out, at, "the rewrite casts away const", detail);
    return;
  }
  // static_cast between pointers to classes compiles only up or down one hierarchy.
  if (!code && kind_of(c) == CXCursor_CXXStaticCastExpr && tp.kind == CXType_Record &&
      fp.kind == CXType_Record)
    return;
  add(out, at, "the rewrite casts between unrelated pointer types", detail);
}

// A call of std::bit_cast, which converts like reinterpret_cast does.
bool bit_cast_call(CXCursor c) {
  if (kind_of(c) != CXCursor_CallExpr) return false;
  CXCursor fn = clang_getCursorReferenced(c);
  if (is_null(fn) || !function_like(kind_of(fn)) || spelling(fn) != "bit_cast") return false;
  CXCursor p = clang_getCursorSemanticParent(fn);
  while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
    p = clang_getCursorSemanticParent(p);
  return !is_null(p) && kind_of(p) == CXCursor_Namespace && spelling(p) == "std";
}

bool same_declaration(CXCursor a, CXCursor b) {
  if (clang_equalCursors(a, b) != 0) return true;
  std::string ua = take(clang_getCursorUSR(a));
  return !ua.empty() && ua == take(clang_getCursorUSR(b));
}

// A function type, or a pointer or reference to one, or a pointer to a member.
bool reaches_code(CXType t) {
  t = clang_getCanonicalType(t);
  if (t.kind == CXType_MemberPointer) return true;
  if (t.kind == CXType_Pointer || t.kind == CXType_LValueReference || t.kind == CXType_RValueReference)
    t = clang_getCanonicalType(clang_getPointeeType(t));
  return t.kind == CXType_FunctionProto || t.kind == CXType_FunctionNoProto;
}

bool wrapper(CXCursorKind k) { return k == CXCursor_UnexposedExpr || k == CXCursor_ParenExpr; }

CXCursor first_child(CXCursor c) {
  std::vector<CXCursor> kids = children(c);
  return kids.empty() ? clang_getNullCursor() : kids.front();
}

CXCursor peeled_first_child(CXCursor c) {
  std::vector<CXCursor> kids = children(c);
  while (!kids.empty() && wrapper(kind_of(kids.front()))) {
    CXCursor first = kids.front();
    kids = children(first);
    if (kids.empty()) return first;
  }
  return kids.empty() ? clang_getNullCursor() : kids.front();
}

// A declaration in the class std::source_location (inline namespaces of std included).
bool in_source_location(CXCursor d) {
  for (int depth = 0; depth < 16 && !is_null(d); ++depth) {
    CXCursorKind k = kind_of(d);
    if (k == CXCursor_TranslationUnit) return false;
    if (is_record(k) && spelling(d) == "source_location") {
      CXCursor p = clang_getCursorSemanticParent(d);
      while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
        p = clang_getCursorSemanticParent(p);
      if (!is_null(p) && kind_of(p) == CXCursor_Namespace && spelling(p) == "std") return true;
    }
    d = clang_getCursorSemanticParent(d);
  }
  return false;
}

std::string written(CXCursor c) {
  std::string out;
  for (const std::string& s : token_spellings(c)) out += s;
  return out;
}

// The syntax tree of the definition, with the path from it to the node being looked at.
class Walker {
 public:
  explicit Walker(Findings& out) : out_(out) {}

  void run(CXCursor fn) {
    path_.push_back(fn);
    for (CXCursor k : children(fn)) visit(k);
    path_.pop_back();
  }

 private:
  void visit(CXCursor c) {
    CXCursorKind k = kind_of(c);
    bool cast = k == CXCursor_CStyleCastExpr || k == CXCursor_CXXFunctionalCastExpr ||
                k == CXCursor_CXXStaticCastExpr || bit_cast_call(c);
    if (!cast) node(c, k);
    path_.push_back(c);
    for (CXCursor kid : children(c)) visit(kid);
    path_.pop_back();
    if (cast) cast_findings(c, out_);
  }

  void node(CXCursor c, CXCursorKind k) {
    switch (k) {
      case CXCursor_VarDecl:
        var_decl(c);
        break;
      case CXCursor_FunctionDecl:  // a block-scope declaration names a function of another unit
        add(out_, start_of(c), "the rewrite adds an extern declaration");
        break;
      case CXCursor_CXXConstCastExpr:
        add(out_, start_of(c), "the rewrite adds a const_cast", cast_types(c));
        break;
      case CXCursor_CXXReinterpretCastExpr:
        add(out_, start_of(c), "the rewrite adds a reinterpret_cast", cast_types(c));
        break;
      case CXCursor_DeclRefExpr:
        decl_ref(c);
        break;
      case CXCursor_MemberRefExpr:
        member_ref(c);
        break;
      case CXCursor_CallExpr:
        call(c);
        break;
      case CXCursor_UnexposedExpr:
        conversion(c);
        concept_test(c);
        break;
      case CXCursor_LambdaExpr:
        generic_lambda(c);
        break;
      default:
        break;
    }
    if (k == CXCursor_TypeRef || k == CXCursor_TemplateRef || k == CXCursor_DeclRefExpr ||
        k == CXCursor_MemberRefExpr || k == CXCursor_CallExpr) {
      CXCursor ref = clang_getCursorReferenced(c);
      if (!is_null(ref) && in_source_location(ref))
        add(out_, start_of(c), "the rewrite uses std::source_location");
    }
  }

  void var_decl(CXCursor c) {
    CXType t = clang_getCursorType(c);
    bool constant = is_const_object(t);
    CX_StorageClass sc = clang_Cursor_getStorageClass(c);
    // By name and type: the original's own state is the sanitizer and race builds' to judge, a new one is
    // not.
    const std::string which = spelling(c) + " " + spelling(t);
    if (clang_getCursorTLSKind(c) != CXTLS_None) {
      if (!constant)
        add(out_, start_of(c), "the rewrite adds a thread_local variable: state kept between calls", which);
    } else if (sc == CX_SC_Static && !constant) {
      add(out_, start_of(c), "the rewrite adds a static variable: state kept between calls", which);
    }
    if (sc == CX_SC_Extern) add(out_, start_of(c), "the rewrite adds an extern declaration");
    if (volatile_anywhere(t)) add(out_, start_of(c), "the rewrite uses volatile");
  }

  // A static data member is a global under a class's name.
  void static_member(CXCursor c, CXCursor ref) {
    if (kind_of(ref) != CXCursor_VarDecl) return;
    CXCursor parent = clang_getCursorSemanticParent(ref);
    if (is_null(parent) || !is_record(kind_of(parent)) || is_const_object(clang_getCursorType(ref))) return;
    add(out_, start_of(c),
        "the rewrite touches the non-const static member '" + spelling(parent) + "::" + spelling(ref) +
            "': state kept between calls");
  }

  void decl_ref(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref)) return;
    if (function_like(kind_of(ref)) && !callee(ref))
      add(out_, start_of(c), "the rewrite takes the address of function '" + written(c) + "'");
    static_member(c, ref);
  }

  // The reference at the top of the path names the function that the call around it calls.
  bool callee(CXCursor fn) const {
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      CXCursorKind k = kind_of(*it);
      if (wrapper(k)) continue;
      if (k != CXCursor_CallExpr) return false;
      CXCursor called = clang_getCursorReferenced(*it);
      return !is_null(called) && same_declaration(called, fn);
    }
    return false;
  }

  void member_ref(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref)) return;
    static_member(c, ref);
    union_read(c, ref);
    if (kind_of(ref) != CXCursor_FieldDecl || clang_CXXField_isMutable(ref) == 0) return;
    std::vector<CXCursor> kids = children(c);
    auto base = std::find_if(kids.begin(), kids.end(),
                             [](CXCursor k) { return clang_isExpression(kind_of(k)) != 0; });
    if (base == kids.end()) return;
    CXType t = clang_getCanonicalType(clang_getCursorType(*base));
    if (t.kind == CXType_Pointer) t = clang_getCanonicalType(clang_getPointeeType(t));
    if (clang_isConstQualifiedType(t) != 0)
      add(out_, start_of(c),
          "the rewrite accesses the mutable member '" + spelling(ref) + "' through a const object");
  }

  void call(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    CXCursorKind rk = is_null(ref) ? CXCursor_NoDeclFound : kind_of(ref);
    // A captureless lambda converted to a function pointer is code whose address leaves the call: handed to
    // the library (atexit, signal, qsort) it runs where no output is compared.
    if (rk == CXCursor_ConversionFunction && reaches_code(clang_getCursorType(c))) {
      add(out_, start_of(c), "the rewrite converts a lambda or object to a function pointer");
      return;
    }
    if (function_like(rk)) {
      byte_copy(c, spelling(ref));
      byte_span(c, ref);
    }
    if (function_like(rk) || rk == CXCursor_Constructor || rk == CXCursor_Destructor) return;
    bool through = false;
    if (rk == CXCursor_VarDecl || rk == CXCursor_ParmDecl || rk == CXCursor_FieldDecl) {
      through = reaches_code(clang_getCursorType(ref));
    } else {
      CXCursor callee = peeled_first_child(c);
      through = !is_null(callee) && reaches_code(clang_getCursorType(callee));
    }
    if (through)
      add(out_, start_of(c), "the rewrite calls through a function pointer", written(first_child(c)));
  }

  // A member of a union that overlays a pointer with another type, read: an integer becomes a pointer, or a
  // pointer an integer. Storing into it alone forges nothing.
  void union_read(CXCursor c, CXCursor field) {
    if (kind_of(field) != CXCursor_FieldDecl) return;
    CXCursor u = clang_getCursorSemanticParent(field);
    if (is_null(u) || kind_of(u) != CXCursor_UnionDecl) return;
    struct Members {
      std::vector<std::string> types;
      bool pointer = false;
    } m;
    clang_Type_visitFields(
        clang_getCursorType(u),
        [](CXCursor f, CXClientData d) {
          auto* mm = static_cast<Members*>(d);
          CXType t = clang_getCursorType(f);
          mm->pointer = mm->pointer || holds_pointer(t);
          mm->types.push_back(unqualified(t));
          return CXVisit_Continue;
        },
        &m);
    bool mixed =
        std::any_of(m.types.begin(), m.types.end(), [&](const std::string& t) { return t != m.types[0]; });
    if (!m.pointer || !mixed || stored_into(c)) return;
    add(out_, start_of(c), "the rewrite reads a union that overlays a pointer with another type",
        spelling(clang_getCursorType(u)) + "::" + spelling(field));
  }

  // `c` is the left side of a plain assignment.
  bool stored_into(CXCursor c) const {
    if (path_.empty() || kind_of(path_.back()) != CXCursor_BinaryOperator) return false;
    CXCursor op = path_.back();
    CXCursor lhs = first_child(op);
    if (is_null(lhs) || clang_equalCursors(lhs, c) == 0) return false;
    const unsigned after = end_of(c);
    for (const KindedToken& t : kinded_tokens(op))
      if (t.start >= after) return is_punct(t, "=");
    return false;
  }

  // The type an argument had before the call converted it.
  static CXType written_type(CXCursor arg) {
    for (int depth = 0; depth < 16 && wrapper(kind_of(arg)); ++depth) {
      std::vector<CXCursor> kids = children(arg);
      if (kids.size() != 1 || clang_isExpression(kind_of(kids[0])) == 0) break;
      arg = kids[0];
    }
    return clang_getCursorType(arg);
  }

  // memcpy and its kin move bytes whatever the types: between a pointer and anything but the same type, they
  // forge or show an address. A fill other than zero forges one.
  void byte_copy(CXCursor c, const std::string& name) {
    static constexpr std::array<std::string_view, 8> COPIES = {"memcpy",
                                                               "memmove",
                                                               "mempcpy",
                                                               "__builtin_memcpy",
                                                               "__builtin_memmove",
                                                               "__builtin_mempcpy",
                                                               "__builtin_memcpy_inline",
                                                               "bcopy"};
    const bool copy = listed(COPIES, name);
    const bool fill = name == "memset" || name == "__builtin_memset";
    if (!copy && !fill) return;
    const int n = clang_Cursor_getNumArguments(c);
    if (n < 2) return;
    CXCursor a0 = clang_Cursor_getArgument(c, 0);
    CXCursor a1 = clang_Cursor_getArgument(c, 1);
    args_.push_back(a0);
    args_.push_back(a1);
    CXType p0 = pointee_of(written_type(a0));
    CXType p1 = pointee_of(written_type(a1));
    if (name == "bcopy") std::swap(p0, p1);
    if (fill) {
      if (!holds_pointer(p0)) return;
      CXEvalResult r = clang_Cursor_Evaluate(a1);
      bool zero =
          r != nullptr && clang_EvalResult_getKind(r) == CXEval_Int && clang_EvalResult_getAsLongLong(r) == 0;
      if (r != nullptr) clang_EvalResult_dispose(r);
      if (!zero) add(out_, start_of(c), "the rewrite writes bytes into a pointer", spelling(p0));
      return;
    }
    bool h0 = holds_pointer(p0);
    bool h1 = holds_pointer(p1);
    if ((h0 || h1) && !(h0 && h1 && unqualified(p0) == unqualified(p1)))
      add(out_, start_of(c), "the rewrite copies bytes between a pointer and another type",
          spelling(p1) + " -> " + spelling(p0));
  }

  // A concept-id tests its constraints as a requires-expression does. libclang shows it as a bare expression
  // of type bool, without children, spelled `name<...>`.
  void concept_test(CXCursor c) {
    if (!children(c).empty() || clang_getCanonicalType(clang_getCursorType(c)).kind != CXType_Bool) return;
    const std::vector<KindedToken> toks = kinded_tokens(c);
    std::size_t i = 0;
    while (i + 1 < toks.size() && toks[i].kind == CXToken_Identifier && is_punct(toks[i + 1], "::")) i += 2;
    if (i + 1 < toks.size() && toks[i].kind == CXToken_Identifier && is_punct(toks[i + 1], "<"))
      add(out_, start_of(c), "the rewrite tests a concept: its satisfaction probes the declarations in scope",
          written(c));
  }

  // std::as_bytes and std::as_writable_bytes view a span's elements as bytes, as a cast to bytes does.
  void byte_span(CXCursor c, CXCursor fn) {
    const std::string name = spelling(fn);
    if ((name != "as_bytes" && name != "as_writable_bytes") || clang_Cursor_getNumArguments(c) != 1) return;
    CXCursor p = clang_getCursorSemanticParent(fn);
    while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
      p = clang_getCursorSemanticParent(p);
    if (is_null(p) || kind_of(p) != CXCursor_Namespace || spelling(p) != "std") return;
    CXType span = clang_getCanonicalType(written_type(clang_Cursor_getArgument(c, 0)));
    if (clang_Type_getNumTemplateArguments(span) < 1) return;
    CXType element = clang_Type_getTemplateArgumentAsType(span, 0);
    if (element.kind != CXType_Invalid && holds_pointer(element))
      add(out_, start_of(c), "the rewrite views the bytes of a pointer", spelling(element));
  }

  // A pointer to an object holding a pointer, turned into a pointer to void or to bytes without a cast.
  void conversion(CXCursor c) {
    for (CXCursor a : args_)
      if (clang_equalCursors(a, c) != 0) return;  // the byte copy judged it
    CXType to = clang_getCanonicalType(clang_getCursorType(c));
    if (to.kind != CXType_Pointer || !byte_view(pointee_of(to))) return;
    std::vector<CXCursor> kids = children(c);
    if (kids.size() != 1 || clang_isExpression(kind_of(kids[0])) == 0) return;
    CXType from = clang_getCanonicalType(clang_getCursorType(kids[0]));
    if (shape_of(from) != Shape::pointer) return;
    CXType fp = pointee_of(from);
    if (unqualified(fp) == unqualified(pointee_of(to)) || !holds_pointer(fp)) return;
    add(out_, end_of(c), "the rewrite views the bytes of a pointer", spelling(from) + " -> " + spelling(to));
  }

  // A generic lambda whose signature substitution can fail: asked whether it can be called (a trait, an
  // overload, if constexpr), it tells which declarations the headers in scope bring, and the harness's
  // prelude brings more. Plain `auto` parameters and a body are no such test: an error there is an error.
  void generic_lambda(CXCursor c) {
    const std::vector<KindedToken> toks = kinded_tokens(c);
    unsigned body = end_of(c);
    for (CXCursor k : children(c))
      if (kind_of(k) == CXCursor_CompoundStmt) body = start_of(k);
    if (toks.empty() || !is_punct(toks[0], "[")) return;
    const std::size_t n = toks.size();
    auto probe_word = [](const std::string& w) {
      return w == "decltype" || w == "sizeof" || w == "alignof" || w == "typename" || w == "template" ||
             w == "noexcept";
    };
    std::size_t i = closing(toks, 0) + 1;
    const std::size_t from = i;
    const bool template_list = i < n && is_punct(toks[i], "<");
    bool generic = template_list;
    bool probe = template_list;
    for (int depth = 0; template_list && i < n; ++i) {
      if (is_punct(toks[i], "<")) ++depth;
      if (is_punct(toks[i], ">")) --depth;
      if (is_punct(toks[i], ">>")) depth -= 2;
      if (depth <= 0) {
        ++i;
        break;
      }
    }
    std::size_t close = i;
    if (i < n && is_punct(toks[i], "(")) close = closing(toks, i);
    for (std::size_t j = i + 1; j < close && j < n; ++j) {
      if (toks[j].spelling == "auto") {
        generic = true;
        // A constrained placeholder (`std::integral auto`) is a concept test.
        if (toks[j - 1].kind == CXToken_Identifier || is_punct(toks[j - 1], ">")) probe = true;
      }
      probe = probe || probe_word(toks[j].spelling);
    }
    bool trailing = false;
    std::string signature;
    for (std::size_t j = from; j < n && toks[j].start < body; ++j) {
      signature += toks[j].spelling + " ";
      if (j <= close) continue;
      if (is_punct(toks[j], "->")) trailing = true;
      if (trailing) probe = probe || probe_word(toks[j].spelling);
    }
    if (generic && probe)
      add(out_, start_of(c),
          "the rewrite adds a generic lambda whose signature can fail substitution: it probes the "
          "declarations "
          "in scope",
          signature);
  }

  Findings& out_;
  std::vector<CXCursor> path_;
  std::vector<CXCursor> args_;  // the pointer arguments of byte copies, judged as a pair
};

// The findings of the definition of `func` in `source`, ordered by where they stand; none when there is no
// definition.
std::optional<Findings> findings_of(const std::string& source, const std::string& func,
                                    const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return std::nullopt;
  Findings out;
  // Another linkage, or inline (constexpr included), fails other units of the user's build at link time.
  add(out, start_of(fn), "the rewrite changes the linkage of '" + func + "'",
      std::to_string(clang_getCursorLinkage(fn)) + " " + std::to_string(clang_Cursor_getStorageClass(fn)) +
          " " + std::to_string(clang_Cursor_isFunctionInlined(fn)));
  token_findings(fn, source, out);
  MacroReader(list->unit->root(), start_of(fn), end_of(fn), out).run();
  Walker(out).run(fn);
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.at < b.at; });
  return out;
}

}  // namespace

std::optional<std::string> reply_subset_refusal(const std::string& original, const std::string& rewritten,
                                                const std::string& func, const ParseFlags& flags) {
  // One unit at a time: two units' locks are never held together.
  std::unordered_set<std::string> had;
  if (std::optional<Findings> before = findings_of(original, func, flags))
    for (Finding& f : *before) had.insert(std::move(f.key));
  std::optional<Findings> after = findings_of(rewritten, func, flags);
  if (!after) return "the rewrite could not be checked: no definition of '" + func + "'";
  for (const Finding& f : *after)
    if (had.count(f.key) == 0) return f.message;
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis
