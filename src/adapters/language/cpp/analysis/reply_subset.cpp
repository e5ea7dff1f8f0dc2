#include "adapters/language/cpp/analysis/reply_subset.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/reply_rules.hpp"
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

}  // namespace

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
