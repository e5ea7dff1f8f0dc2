/*
 * Picks out const pointer parameters that a function indexes with "[" and pairs each with the
 * position of an integer parameter. The entry point parses the source through the memoised
 * function list, locks the unit, finds the definition and hands its cursor to the pairing pass.
 * That pass works on type spellings and raw tokens, so types match by their written names and
 * indexing by adjacent tokens.
 */
#include "adapters/language/cpp/analysis/pointers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/pointers_internal.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// Spellings accepted for a length parameter.
constexpr std::array<std::string_view, 16> INT_TYPES = {
    "int",           "unsigned",     "unsigned int",       "short",        "unsigned short", "long",
    "unsigned long", "long long",    "unsigned long long", "size_t",       "std::size_t",    "ptrdiff_t",
    "int64_t",       "std::int64_t", "uint64_t",           "std::uint64_t"};

// Element spellings accepted for a buffer, besides the length spellings.
constexpr std::array<std::string_view, 5> EXTRA_PRIM = {"char", "signed char", "unsigned char", "float",
                                                        "double"};

bool is_int(std::string_view t) {
  return std::find(INT_TYPES.begin(), INT_TYPES.end(), t) != INT_TYPES.end();
}

bool is_prim(std::string_view t) {
  return is_int(t) || std::find(EXTRA_PRIM.begin(), EXTRA_PRIM.end(), t) != EXTRA_PRIM.end();
}

}  // namespace

namespace detail {

std::string norm(std::string_view t) {
  std::string s = util::replace_all(t, "const", "");
  s = util::replace_all(s, "&", "");
  // Removing the words leaves gaps, as in " int" from "const int"; rejoining closes them, since
  // the type tables need an exact match.
  return util::join(util::split_ws(s), " ");
}

bool subscripted(CXCursor fn, const std::string& pname) {
  std::vector<std::string> toks = token_spellings(fn);
  // Writing the bound as i + 1 keeps an empty token list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i] == pname && toks[i + 1] == "[") return true;
  return false;
}

}  // namespace detail

std::map<int, PointerLength> pointer_length_pairs(const std::string& source, const std::string& func,
                                                  const ParseFlags& flags) {
  FunctionListPtr list;
  try {
    list = infile_funcs(source, flags);
  } catch (const std::exception&) {
    return {};
  }
  // Held until return because the pairing below still reads the unit's cursors and tokens; `list`
  // keeps that unit alive.
  auto lk = list->lock();
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return {};
  return detail::pointer_lengths_of(fn);
}

namespace detail {

std::map<int, PointerLength> pointer_lengths_of(CXCursor fn) {
  int n = clang_Cursor_getNumArguments(fn);
  std::vector<CXCursor> args;
  std::vector<int> ints;
  for (int i = 0; i < n; ++i) {
    args.push_back(clang_Cursor_getArgument(fn, i));
    // Positions are pushed in ascending order, which the binary search below relies on.
    if (is_int(norm(spelling(clang_getCursorType(args.back()))))) ints.push_back(i);
  }

  std::map<int, PointerLength> out;
  for (int i = 0; i < n; ++i) {
    CXType t = clang_getCursorType(args[i]);
    // The type is not canonicalised, so a typedef naming a pointer is passed over.
    if (t.kind != CXType_Pointer) continue;
    CXType pointee = clang_getPointeeType(t);
    if (clang_isConstQualifiedType(pointee) == 0) continue;
    std::string elem = norm(spelling(pointee));
    if (!is_prim(elem)) continue;
    std::string name = spelling(args[i]);
    if (name.empty() || !subscripted(fn, name)) continue;
    if (ints.empty()) continue;
    // The nearest integer after the pointer wins, else the first one: with integers at 0 and 3, a
    // pointer at 1 gets 3 and one at 4 gets 0. Two pointers may share a length.
    auto after = std::upper_bound(ints.begin(), ints.end(), i);
    out.emplace(i, PointerLength{elem, after != ints.end() ? *after : ints.front()});
  }
  return out;
}

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
