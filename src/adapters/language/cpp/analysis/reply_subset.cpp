#include "adapters/language/cpp/analysis/reply_subset.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/reply_rules.hpp"
#include "adapters/language/cpp/analysis/safety.hpp"
#include "adapters/language/cpp/analysis/safety_internal.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// The admission rules, one per construct class; each reads both definitions the same way.
constexpr reply::Rule RULES[] = {
    {"interface", &reply::interface_findings},   // linkage, signature, attributes, mangled name
    {"tokens", &reply::token_findings},          // reserved names, promises, attributes, directives
    {"macros", &reply::macro_findings},          // the same read through the macros expanded
    {"storage", &reply::storage_findings},       // state kept between calls
    {"forgery", &reply::forgery_findings},       // pointers forged or shown, code by address
    {"references", &reply::reference_findings},  // library entities beyond the original's, off the list
    {"callables", &reply::callable_findings},    // what the library is handed to call keeps no state
};

// The findings of the definition of `func` in `source`, ordered by where they stand; none when there is no
// definition.
std::optional<reply::Findings> findings_of(const std::string& source, const std::string& func,
                                           const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return std::nullopt;
  reply::Findings out;
  const reply::Definition d{.fn = fn, .root = list->unit->root(), .source = source, .func = func};
  for (const reply::Rule& rule : RULES) rule.find(d, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const reply::Finding& a, const reply::Finding& b) { return a.at < b.at; });
  return out;
}

// The second line of a key, where a paired finding keeps what tells two equal texts apart.
std::string key_detail(const std::string& key) {
  std::size_t nl = key.find('\n');
  return nl == std::string::npos ? std::string() : key.substr(nl + 1);
}

// The linker names of a definition: a constructor's and a destructor's every variant.
std::vector<std::string> manglings(CXCursor c) {
  const CXCursorKind k = reply::kind_of(c);
  if (k != CXCursor_Constructor && k != CXCursor_Destructor) {
    std::string m = take(clang_Cursor_getMangling(c));
    if (m.empty()) return {};
    return {std::move(m)};
  }
  std::vector<std::string> out;
  if (CXStringSet* set = clang_Cursor_getCXXManglings(c)) {
    for (unsigned i = 0; i < set->Count; ++i) out.push_back(clang_getCString(set->Strings[i]));
    clang_disposeStringSet(set);
  }
  return out;
}

bool defines_function(CXCursor c) {
  const CXCursorKind k = reply::kind_of(c);
  return (reply::function_like(k) || k == CXCursor_Constructor || k == CXCursor_Destructor) &&
         clang_isCursorDefinition(c) != 0;
}

// Each definition of the user's code, namespaces and classes entered, system headers skipped.
template <class F>
void each_user_definition(CXCursor root, F&& f) {
  visit_descendants(root, [&](CXCursor c) {
    if (!reply::user_declaration(c)) return Walk::Skip;
    if (defines_function(c)) {
      f(c);
      return Walk::Skip;
    }
    const CXCursorKind k = reply::kind_of(c);
    return k == CXCursor_Namespace || k == CXCursor_LinkageSpec || k == CXCursor_UnexposedDecl ||
                   reply::is_record(k)
               ? Walk::Recurse
               : Walk::Skip;
  });
}

// The reference findings' keys of the definition of `func`.
std::unordered_set<std::string> reference_keys(const std::string& source, const std::string& func,
                                               const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  std::unordered_set<std::string> out;
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return out;
  reply::Findings found;
  reply::reference_findings({.fn = fn, .root = list->unit->root(), .source = source, .func = func}, found);
  for (reply::Finding& f : found) out.insert(std::move(f.key));
  return out;
}

}  // namespace

std::optional<std::string> function_mangling(const std::string& source, const std::string& func,
                                             const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  CXCursor fn = detail::find_function(*list, func);
  if (is_null(fn)) return std::nullopt;
  std::vector<std::string> m = manglings(fn);
  if (m.empty()) return std::nullopt;
  return m.front();
}

UserFunctions user_functions(const std::string& source, const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  UserFunctions out;
  each_user_definition(list->unit->root(), [&](CXCursor c) {
    std::vector<std::string> m = manglings(c);
    if (m.empty()) out.templates.insert(reply::qualified(c));
    out.symbols.insert(m.begin(), m.end());
  });
  return out;
}

std::optional<std::string> reached_function_refusal(const std::string& original, const std::string& rewritten,
                                                    const std::string& func,
                                                    const std::vector<ReachedFunction>& reached,
                                                    const ParseFlags& flags) {
  if (reached.empty()) return std::nullopt;
  // One unit at a time: the original's answers first, once for every function reached.
  const std::unordered_set<std::string> had = reference_keys(original, func, flags);
  const bool original_effect = side_effect_reason(original, func, flags).has_value();
  FunctionListPtr list = infile_funcs(rewritten, flags);
  auto lk = list->lock();
  for (const ReachedFunction& r : reached) {
    std::vector<CXCursor> defs;
    each_user_definition(list->unit->root(), [&](CXCursor c) {
      std::vector<std::string> m = manglings(c);
      if (m.empty() ? reply::qualified(c) == r.name : std::find(m.begin(), m.end(), r.symbol) != m.end())
        defs.push_back(c);
    });
    for (CXCursor def : defs) {
      const std::string shown = reply::qualified(def);
      const std::string who = "'" + shown + "', which the rewrite reaches" +
                              (r.via.empty() ? "" : " through '" + r.via + "'") + ", ";
      reply::Findings found;
      reply::reference_findings({.fn = def, .root = list->unit->root(), .source = rewritten, .func = shown},
                                found);
      for (const reply::Finding& f : found) {
        if (had.count(f.key) != 0) continue;
        std::string what = f.message;
        const std::string prefix = "the rewrite ";
        if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
        return who + what;
      }
      if (!original_effect)
        if (std::optional<std::string> effect = detail::effect_of(def))
          return "side effect: " + who + *effect;
    }
  }
  return std::nullopt;
}

std::optional<std::string> reply_subset_refusal(const std::string& original, const std::string& rewritten,
                                                const std::string& func, const ParseFlags& flags,
                                                SignatureChange signature) {
  // One unit at a time: two units' locks are never held together.
  std::unordered_set<std::string> had;
  std::unordered_map<std::string, reply::Finding> paired;
  if (std::optional<reply::Findings> before = findings_of(original, func, flags))
    for (reply::Finding& f : *before) {
      if (!f.pair.empty()) paired.emplace(f.pair, f);
      had.insert(std::move(f.key));
    }
  std::optional<reply::Findings> after = findings_of(rewritten, func, flags);
  if (!after) return "the rewrite could not be checked: no definition of '" + func + "'";
  for (const reply::Finding& f : *after) {
    if (!f.pair.empty()) {
      if (signature == SignatureChange::allowed) continue;
      auto it = paired.find(f.pair);
      if (it == paired.end() || it->second.key == f.key) continue;
      std::string was = it->second.shown;
      std::string now = f.shown;
      if (was == now) {
        was = key_detail(it->second.key);
        now = key_detail(f.key);
      }
      return it->second.message + was + it->second.join + now;
    }
    if (had.count(f.key) == 0) return f.message;
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::analysis
