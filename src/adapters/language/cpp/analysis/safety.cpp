#include "adapters/language/cpp/analysis/safety.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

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

// Tokens that reveal I/O, in the order they are reported.
constexpr std::array<std::string_view, 9> IO_STREAMS = {"cout",     "cerr",    "clog",   "cin",  "ofstream",
                                                        "ifstream", "fstream", "printf", "fopen"};

constexpr std::array<std::string_view, 3> TEMPLATE_TOKENS = {"map", "push_back", "emplace_back"};

bool is_io_call(std::string_view name) {
  return std::find(IO_CALLS.begin(), IO_CALLS.end(), name) != IO_CALLS.end();
}

// libclang puts the const of a const array on its element type, so `const int table[4]` would read as
// non-const: an array counts as const when its innermost element, followed through typedefs, is.
bool is_const_variable(CXType t) {
  for (int depth = 0; depth < 32; ++depth) {
    if (clang_isConstQualifiedType(t) != 0) return true;
    switch (t.kind) {
      case CXType_ConstantArray:
      case CXType_IncompleteArray:
      case CXType_VariableArray:
      case CXType_DependentSizedArray:
        t = clang_getArrayElementType(t);
        break;
      case CXType_Typedef:
        t = clang_getTypedefDeclUnderlyingType(clang_getTypeDeclaration(t));
        break;
      case CXType_Elaborated:
        t = clang_Type_getNamedType(t);
        break;
      default:
        return false;
    }
  }
  return false;
}

std::optional<std::string> node_reason(CXCursor c) {
  switch (clang_getCursorKind(c)) {
    case CXCursor_DeclRefExpr: {
      CXCursor var = clang_getCursorReferenced(c);
      if (is_null(var) || clang_getCursorKind(var) != CXCursor_VarDecl) return std::nullopt;
      CXCursor parent = clang_getCursorSemanticParent(var);
      if (is_null(parent)) return std::nullopt;
      CXCursorKind pk = clang_getCursorKind(parent);
      if (pk != CXCursor_TranslationUnit && pk != CXCursor_Namespace) return std::nullopt;
      if (is_const_variable(clang_getCursorType(var))) return std::nullopt;
      return "touches non-const file-scope global '" + spelling(var) + "' (un-modeled side effect)";
    }
    case CXCursor_CallExpr: {
      std::string name = spelling(c);
      if (is_io_call(name)) return "performs I/O (" + name + ")";
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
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

  std::optional<std::string> reason;
  walk(fn, [&](CXCursor c) {
    reason = node_reason(c);
    return !reason;
  });
  if (reason) return reason;

  std::unordered_set<std::string> toks = token_set(fn);
  for (std::string_view s : IO_STREAMS)
    if (toks.count(std::string(s)) != 0) return "performs I/O (" + std::string(s) + ")";
  return std::nullopt;
}

namespace detail {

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
