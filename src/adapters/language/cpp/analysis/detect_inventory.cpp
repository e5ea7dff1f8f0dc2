#include "adapters/language/cpp/analysis/detect_inventory.hpp"

#include <unordered_set>

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/detect_internal.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// The unit's inventory, walked once per unit: the sensor asks for the span of every function it looks at, so
// a walk per question would cost the square of the number of functions.
std::shared_ptr<const detail::FunctionInventory> inventory(const std::string& source,
                                                           const ParseFlags& flags) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  return list->unit->derived<detail::FunctionInventory>(
      DerivedKey{.of = Derived::inventory}, [&] { return detail::collect_inventory(*list); },
      [](const detail::FunctionInventory& inv) { return detail::kept_bytes(inv); });
}

}  // namespace

namespace detail {

FunctionInventory collect_inventory(const FunctionList& list) {
  FunctionInventory out;
  std::unordered_set<std::string> seen;
  for (CXCursor fn : list.funcs) {
    if (clang_isCursorDefinition(fn) == 0) continue;
    std::string name = spelling(fn);
    out.spans.try_emplace(name, Span{extent_start(fn), extent_end(fn)});
    if (!name.empty() && seen.insert(name).second) out.names.push_back(std::move(name));
  }
  return out;
}

std::size_t kept_bytes(const FunctionInventory& inventory) {
  // An unordered_map node holds its key, its value and a next pointer, plus one bucket pointer per bucket.
  std::size_t n =
      sizeof(inventory) + kept_bytes(inventory.names) + inventory.spans.bucket_count() * sizeof(void*);
  for (const auto& [name, span] : inventory.spans)
    n += sizeof(void*) + sizeof(name) + sizeof(span) + sizeof(std::size_t) + heap_bytes(name);
  return n;
}

}  // namespace detail

std::vector<std::string> all_functions(const std::string& source, const ParseFlags& flags) {
  return inventory(source, flags)->names;
}

std::optional<Span> func_span(const std::string& source, const std::string& func, const ParseFlags& flags) {
  auto kept = inventory(source, flags);
  auto it = kept->spans.find(func);
  if (it == kept->spans.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::adapters::cpp::analysis
