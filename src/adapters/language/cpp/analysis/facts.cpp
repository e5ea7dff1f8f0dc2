#include "adapters/language/cpp/analysis/facts.hpp"

#include <set>

#include "adapters/language/cpp/analysis/params.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/pointers_internal.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// A parameter or result type that names a record of the source itself: only those can be aggregates.
bool infile_record(CXType t) {
  if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference) t = clang_getPointeeType(t);
  CXType canon = clang_getCanonicalType(t);
  if (canon.kind != CXType_Record) return false;
  std::optional<std::string> file = file_name(clang_getTypeDeclaration(canon));
  return file && *file == IN_FILE;
}

// The aggregate fields of each wanted type, found as aggregate_fields finds them (the first in-file record of
// the type's bare name), in one walk over the unit's records.
std::map<std::string, std::vector<Field>> aggregates_of(const ParsedUnit& unit,
                                                        const std::set<std::string>& types) {
  std::map<std::string, std::string> bare_of;  // type spelling -> record name
  std::map<std::string, CXCursor> found;       // record name -> its first definition
  for (const std::string& t : types)
    if (std::string bare = detail::bare_type_name(t); !bare.empty()) bare_of.emplace(t, std::move(bare));
  if (bare_of.empty()) return {};
  std::set<std::string> wanted;
  for (const auto& [t, bare] : bare_of) wanted.insert(bare);
  infile_records(unit, [&](CXCursor c) {
    std::string name = spelling(c);
    if (wanted.count(name) != 0) found.try_emplace(std::move(name), c);
    return found.size() < wanted.size();
  });
  std::map<std::string, std::vector<Field>> out;
  for (const auto& [t, bare] : bare_of) {
    auto rec = found.find(bare);
    if (rec == found.end()) continue;
    if (auto fields = detail::record_fields(rec->second)) out.emplace(t, std::move(*fields));
  }
  return out;
}

// The facts of the definition `fn` named `func`; `list` holds its unit.
FunctionFacts facts_of(CXCursor fn, const std::string& func, const FunctionList& list) {
  FunctionFacts out{.qualified_name = detail::qualified_name_of(fn, func),
                    .signature = detail::signature_of(fn),
                    .written = detail::written_params_of(fn),
                    .pointer_lengths = detail::pointer_lengths_of(fn)};
  std::set<std::string> records;
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i)
    if (infile_record(clang_getCursorType(clang_Cursor_getArgument(fn, i))))
      records.insert(out.signature.params[static_cast<std::size_t>(i)]);
  if (infile_record(clang_getCursorResultType(fn))) records.insert(out.signature.ret);
  if (!records.empty()) out.aggregates = aggregates_of(*list.unit, records);
  return out;
}

}  // namespace

std::optional<FunctionFacts> function_facts(const std::string& source, const std::string& func,
                                            const ParseFlags& flags) {
  return detail::read_function(
      source, func, flags, std::optional<FunctionFacts>(),
      [&](CXCursor fn, const FunctionList& list) { return facts_of(fn, func, list); });
}

}  // namespace quorvane::adapters::cpp::analysis
