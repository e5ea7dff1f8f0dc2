// Helpers of the type analysis that the other analyses and the tests reach: finding a function by name, the
// record name aggregate_fields looks for, and the per-cursor readings behind the questions on one function.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

// The first cursor of `list` whose spelling is `func`, or the null cursor.
CXCursor find_function(const FunctionList& list, const std::string& func);

// `read(fn, list)` of the first in-file definition `fn` named `func` in `source` parsed with `flags`, under
// the unit's lock; `none` when there is none. A failed parse throws.
template <class R, class Read>
R read_function(const std::string& source, const std::string& func, const ParseFlags& flags, R none,
                Read&& read) {
  FunctionListPtr list = infile_funcs(source, flags);
  auto lk = list->lock();
  CXCursor fn = find_function(*list, func);
  if (is_null(fn)) return none;
  return read(fn, *list);
}

// The record name aggregate_fields looks for.
std::string bare_type_name(const std::string& type_name);

// The namespace-qualified name of the definition `fn` named `func`.
std::string qualified_name_of(CXCursor fn, const std::string& func);

// The cleaned parameter and result spellings of the definition `fn`.
Signature signature_of(CXCursor fn);

// The public fields of the record definition `rec` under aggregate_fields' rules; absent when it is not a
// simple aggregate.
std::optional<std::vector<Field>> record_fields(CXCursor rec);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
