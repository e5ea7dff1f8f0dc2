#include "adapters/language/cpp/analysis/safety.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "adapters/language/cpp/analysis/call_walk.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"
#include "adapters/language/cpp/analysis/safety_internal.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// C library calls that count as I/O.
constexpr std::array<std::string_view, 22> IO_CALLS = {
    "fclose", "fflush", "fopen",    "fprintf", "fputc",   "fputs",  "fread",  "fscanf",
    "fwrite", "getenv", "perror",   "printf",  "putchar", "puts",   "remove", "rename",
    "scanf",  "setenv", "snprintf", "sprintf", "system",  "vprintf"};

// C library functions that read or write state the library keeps between calls (a seed, a tokenizer's
// position, the locale, a shared result buffer): two runs of the same input can differ.
constexpr std::array<std::string_view, 14> HIDDEN_STATE_CALLS = {
    "rand",    "srand",  "random",    "srandom",   "drand48", "lrand48", "mrand48",
    "srand48", "strtok", "setlocale", "localtime", "gmtime",  "asctime", "ctime"};

// Tokens that reveal I/O, in the order they are reported.
constexpr std::array<std::string_view, 9> IO_STREAMS = {"cout",     "cerr",    "clog",   "cin",  "ofstream",
                                                        "ifstream", "fstream", "printf", "fopen"};

// The standard library's stream objects and file-stream types, by their names in namespace std.
constexpr std::array<std::string_view, 8> STD_STREAM_OBJECTS = {"cout",  "cerr",  "clog",  "cin",
                                                                "wcout", "wcerr", "wclog", "wcin"};
constexpr std::array<std::string_view, 9> STD_FILE_STREAMS = {
    "ofstream", "ifstream",       "fstream",        "wofstream",    "wifstream",
    "wfstream", "basic_ofstream", "basic_ifstream", "basic_fstream"};

constexpr std::array<std::string_view, 3> TEMPLATE_TOKENS = {"map", "push_back", "emplace_back"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The declaration's enclosing scope, past extern "C" blocks (which libclang may show as unexposed).
CXCursor scope_of(CXCursor decl) {
  CXCursor p = clang_getCursorSemanticParent(decl);
  for (int depth = 0; depth < 16 && !is_null(p); ++depth) {
    CXCursorKind k = clang_getCursorKind(p);
    if (k != CXCursor_LinkageSpec && k != CXCursor_UnexposedDecl) break;
    p = clang_getCursorSemanticParent(p);
  }
  return p;
}

// Declared directly in namespace std or one of its inline namespaces (__1, __cxx11).
bool in_std(CXCursor decl) {
  CXCursor p = scope_of(decl);
  for (int depth = 0; depth < 8 && !is_null(p) && clang_getCursorKind(p) == CXCursor_Namespace; ++depth) {
    if (clang_Cursor_isInlineNamespace(p) == 0) {
      if (spelling(p) != "std") return false;
      CXCursor up = scope_of(p);
      return !is_null(up) && clang_getCursorKind(up) == CXCursor_TranslationUnit;
    }
    p = scope_of(p);
  }
  return false;
}

bool in_source(CXCursor c) {
  std::optional<std::string> f = file_name(c);
  return f && *f == IN_FILE;
}

// A function of the C library: a plain function (no template, no member) declared outside the source, at
// global scope or in namespace std (where <cstdio> re-declares it). The algorithm std::remove is a template.
bool c_library_function(CXCursor fn) {
  if (clang_getCursorKind(fn) != CXCursor_FunctionDecl) return false;
  if (!is_null(clang_getSpecializedCursorTemplate(fn))) return false;
  if (in_source(fn)) return false;
  CXCursor p = scope_of(fn);
  if (is_null(p)) return false;
  return clang_getCursorKind(p) == CXCursor_TranslationUnit || in_std(fn);
}

// The definition in the source of the function `ref` names; null when it has none there.
CXCursor infile_definition(CXCursor ref) {
  if (is_null(ref) || !is_function_like(clang_getCursorKind(ref))) return clang_getNullCursor();
  CXCursor def = clang_getCursorDefinition(ref);
  if (is_null(def) || !in_source(def)) return clang_getNullCursor();
  return def;
}

// The side effects of the unit's functions found so far, kept with the unit: each function is walked once
// for all questions.
struct EffectMemo {
  mutable CallMemo done;
};

// What the side-effect question looks for: non-const globals, I/O and hidden library state, following
// calls and references into the file's own functions.
class EffectRules : public CallRules {
 public:
  std::optional<std::string> look(CXCursor c, std::vector<Callee>& next) override {
    switch (clang_getCursorKind(c)) {
      case CXCursor_DeclRefExpr:
      case CXCursor_MemberRefExpr: {
        CXCursor ref = clang_getCursorReferenced(c);
        if (is_null(ref)) return std::nullopt;
        CXCursorKind rk = clang_getCursorKind(ref);
        if (rk == CXCursor_VarDecl) return variable_reason(ref);
        if (rk == CXCursor_FunctionDecl && c_library_function(ref)) return library_reason(ref);
        // A function named without a call (a comparator handed to an algorithm) may still run.
        lead_into(ref, "refers to", next);
        return std::nullopt;
      }
      case CXCursor_CallExpr: {
        CXCursor ref = clang_getCursorReferenced(c);
        if (is_null(ref)) return std::nullopt;
        if (c_library_function(ref)) return library_reason(ref);
        lead_into(ref, "calls", next);
        return std::nullopt;
      }
      case CXCursor_TypeRef: {
        CXCursor ref = clang_getCursorReferenced(c);
        if (is_null(ref)) return std::nullopt;
        std::string name = spelling(ref);
        if (one_of(STD_FILE_STREAMS, name) && in_std(ref)) return "performs I/O (" + name + ")";
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  static void lead_into(CXCursor ref, std::string_view verb, std::vector<Callee>& next) {
    CXCursor def = infile_definition(ref);
    if (!is_null(def)) next.push_back(Callee{.def = def, .named = ref, .verb = verb});
  }

  static std::optional<std::string> library_reason(CXCursor fn) {
    std::string name = spelling(fn);
    if (one_of(IO_CALLS, name)) return "performs I/O (" + name + ")";
    if (one_of(HIDDEN_STATE_CALLS, name)) return "uses hidden global state (" + name + ")";
    return std::nullopt;
  }

  static std::optional<std::string> variable_reason(CXCursor var) {
    CXCursor parent = clang_getCursorSemanticParent(var);
    if (is_null(parent)) return std::nullopt;
    CXCursorKind pk = clang_getCursorKind(parent);
    if (pk != CXCursor_TranslationUnit && pk != CXCursor_Namespace) return std::nullopt;
    std::string name = spelling(var);
    if (one_of(STD_STREAM_OBJECTS, name) && in_std(var)) return "performs I/O (" + name + ")";
    const CXType t = clang_getCursorType(var);
    if (!is_const_storage(t))
      return "touches non-const file-scope global '" + name +
             "' (a change outside the function that the check cannot see)";
    // A const pointer, reference or handle reaches storage that calls may change.
    if (reaches_writable(t))
      return "touches file-scope global '" + name +
             "', which points to other storage (a change outside the function that the check cannot see)";
    return std::nullopt;
  }
};

// "calls 'relay', which calls 'spend', which touches ...".
std::string worded(const CallFinding& f) {
  std::string out;
  for (const CallStep& s : f.via) out += s.verb + " '" + s.name + "', which ";
  return out + f.what;
}

// The names in `fn` that the parse resolved to a declaration (what is referenced, and what is declared).
std::unordered_set<std::string> resolved_names(CXCursor fn) {
  std::unordered_set<std::string> out;
  walk(fn, [&](CXCursor c) {
    switch (clang_getCursorKind(c)) {
      case CXCursor_DeclRefExpr:
      case CXCursor_MemberRefExpr:
      case CXCursor_TypeRef:
        if (CXCursor ref = clang_getCursorReferenced(c); !is_null(ref)) out.insert(spelling(ref));
        break;
      case CXCursor_VarDecl:
      case CXCursor_ParmDecl:
      case CXCursor_FieldDecl:
        out.insert(spelling(c));
        break;
      default:
        break;
    }
  });
  return out;
}

std::unordered_set<std::string> token_set(CXCursor c) {
  std::vector<std::string> toks = token_spellings(c);
  return {std::make_move_iterator(toks.begin()), std::make_move_iterator(toks.end())};
}

}  // namespace

std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func,
                                              const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return std::nullopt;

  // Kept with the unit: every candidate of a file asks, and their callees overlap.
  auto memo = list->unit->derived<EffectMemo>(
      DerivedKey{.of = Derived::side_effects}, [] { return EffectMemo{}; },
      [](const EffectMemo&) { return std::size_t{0}; });
  EffectRules rules;
  if (std::optional<CallFinding> found = walk_calls(fn, rules, memo->done)) return worded(*found);

  // A stream the parse could not resolve (its header missing) still shows in the tokens; a name the parse
  // resolved to some other declaration (a parameter called `cin`) is not one.
  std::unordered_set<std::string> toks = token_set(fn);
  std::optional<std::unordered_set<std::string>> resolved;
  for (std::string_view s : IO_STREAMS) {
    std::string name(s);
    if (toks.count(name) == 0) continue;
    if (!resolved) resolved = resolved_names(fn);
    if (resolved->count(name) == 0) return "performs I/O (" + name + ")";
  }
  return std::nullopt;
}

namespace detail {

std::optional<std::string> effect_of(CXCursor fn) {
  EffectRules rules;
  CallMemo memo;
  if (std::optional<CallFinding> found = walk_calls(fn, rules, memo)) return worded(*found);
  return std::nullopt;
}

std::vector<std::string> collect_template_candidates(const ParsedUnit& unit) {
  std::vector<std::string> out;
  walk_infile(unit, [&](CXCursor c, bool) {
    if (clang_getCursorKind(c) == CXCursor_FunctionTemplate && clang_isCursorDefinition(c) != 0) {
      std::unordered_set<std::string> toks = token_set(c);
      bool hit = toks.count("+=") != 0;
      for (std::string_view t : TEMPLATE_TOKENS) hit = hit || toks.count(std::string(t)) != 0;
      if (hit) out.push_back(spelling(c));
    }
    return true;
  });
  return out;
}

}  // namespace detail

std::vector<std::string> template_candidates(const std::string& source, const ParseFlags& extra) {
  UnitPtr unit;
  try {
    unit = tu(source, extra);
  } catch (const std::exception&) {
    return {};
  }
  auto lk = unit->lock();
  // A walk of the whole unit, and it depends on nothing else: kept with the unit.
  auto kept = unit->derived<std::vector<std::string>>(
      DerivedKey{.of = Derived::template_candidates},
      [&] { return detail::collect_template_candidates(*unit); },
      [](const std::vector<std::string>& names) { return detail::kept_bytes(names); });
  return *kept;
}

}  // namespace quorvane::adapters::cpp::analysis
