#include "adapters/language/cpp/analysis/facts.hpp"

#include <optional>

#include "adapters/language/cpp/analysis/params.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/pointers_internal.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// The definition of the record of the source itself that a parameter or result type names (through one
// reference), or none: only those can be aggregates. The type's own declaration, so that records of one bare
// name in two namespaces stay apart.
std::optional<CXCursor> infile_record(CXType t) {
  if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference) t = clang_getPointeeType(t);
  CXType canon = clang_getCanonicalType(t);
  if (canon.kind != CXType_Record) return std::nullopt;
  const CXCursor decl = clang_getTypeDeclaration(canon);
  std::optional<std::string> file = file_name(decl);
  if (!file || *file != IN_FILE) return std::nullopt;
  const CXCursor def = clang_getCursorDefinition(decl);
  if (clang_Cursor_isNull(def) != 0) return std::nullopt;
  return def;
}

// The facts of the definition `fn` named `func`.
FunctionFacts facts_of(CXCursor fn, const std::string& func) {
  FunctionFacts out{.qualified_name = detail::qualified_name_of(fn, func),
                    .signature = detail::signature_of(fn),
                    .written = detail::written_params_of(fn),
                    .pointer_lengths = detail::pointer_lengths_of(fn)};
  // The fields of the simple aggregates, keyed by the type's spelling in the signature.
  auto add_aggregate = [&](CXType t, const std::string& spelled) {
    if (out.aggregates.count(spelled) != 0) return;
    if (std::optional<CXCursor> rec = infile_record(t))
      if (auto fields = detail::record_fields(*rec)) out.aggregates.emplace(spelled, std::move(*fields));
  };
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    const CXType t = clang_getCursorType(clang_Cursor_getArgument(fn, i));
    // Through an alias too: the canonical type says what the parameter binds to.
    if (clang_getCanonicalType(t).kind == CXType_RValueReference) out.rvalue_refs.push_back(i);
    add_aggregate(t, out.signature.params[static_cast<std::size_t>(i)]);
  }
  add_aggregate(clang_getCursorResultType(fn), out.signature.ret);
  return out;
}

}  // namespace

std::optional<FunctionFacts> function_facts(const std::string& source, const std::string& func,
                                            const ParseFlags& flags) {
  return detail::read_function(source, func, flags, std::optional<FunctionFacts>(),
                               [&](CXCursor fn, const FunctionList&) { return facts_of(fn, func); });
}

}  // namespace quorvane::adapters::cpp::analysis
