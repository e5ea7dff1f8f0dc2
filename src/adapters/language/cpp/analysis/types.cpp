/*
 * Turns libclang cursors and types into plain strings and field lists: a function's qualified
 * name, its signature, and the public fields of a simple record. The function queries go through
 * `read_function`, while the record query parses the unit and takes its lock itself. Parameter,
 * return and field types all pass through `clean_type`, so the same type is spelled alike in
 * signatures and field lists.
 */
#include "adapters/language/cpp/analysis/types.hpp"

#include "adapters/language/cpp/analysis/types_internal.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

CXCursor find_function(const FunctionList& list, const std::string& func) {
  // Compares unqualified names, so among overloads or same-named functions in different namespaces
  // the first in list order wins.
  for (const CXCursor& c : list.funcs)
    if (spelling(c) == func) return c;
  return clang_getNullCursor();
}

// Reduces a written type to its last name component: `const geo::Point&` becomes `geo::Point` once
// stripped, then `Point`.
std::string bare_type_name(const std::string& type_name) {
  std::string s = util::replace_all(type_name, "const", "");
  s = util::replace_all(s, "&", "");
  s = util::replace_all(s, "*", "");
  std::string_view t = util::strip(s);
  if (auto cut = t.rfind("::"); cut != std::string_view::npos) t = t.substr(cut + 2);
  return std::string(t);
}

std::string qualified_name_of(CXCursor fn, const std::string& func) {
  std::vector<std::string> parts{func};
  // Climbs from the innermost namespace outwards and stops at the first parent that is not a
  // namespace, so a class member gets no prefix.
  for (CXCursor p = clang_getCursorSemanticParent(fn);
       !is_null(p) && clang_getCursorKind(p) == CXCursor_Namespace; p = clang_getCursorSemanticParent(p)) {
    std::string name = spelling(p);
    if (!name.empty()) parts.push_back(std::move(name));
  }
  std::string out;
  // The parts were gathered inside out; for `f` in `a::b` they are f, b, a, and reading them
  // backwards gives `a::b::f`.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += "::";
    out += *it;
  }
  return out;
}

Signature signature_of(CXCursor fn) {
  Signature sig;
  // libclang gives -1 for a cursor without arguments to count, and the loop then adds nothing.
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i)
    sig.params.push_back(clean_type(clang_getCursorType(clang_Cursor_getArgument(fn, i))));
  sig.ret = clean_type(clang_getCursorResultType(fn));
  return sig;
}

std::optional<std::vector<Field>> record_fields(CXCursor rec) {
  std::vector<Field> fields;
  for (CXCursor c : children(rec)) {
    switch (clang_getCursorKind(c)) {
      case CXCursor_CXXBaseSpecifier:
      case CXCursor_Constructor:
        return std::nullopt;
      case CXCursor_CXXMethod:
        if (clang_CXXMethod_isVirtual(c) != 0) return std::nullopt;
        break;
      case CXCursor_FieldDecl:
        if (clang_getCXXAccessSpecifier(c) != CX_CXXPublic) return std::nullopt;
        fields.push_back({spelling(c), clean_type(clang_getCursorType(c))});
        break;
      default:
        break;
    }
  }
  // A record with no fields is refused like one with a base, a declared constructor, a virtual
  // method or a non-public field.
  if (fields.empty()) return std::nullopt;
  return fields;
}

}  // namespace detail

std::string qualified_name(const std::string& source, const std::string& func, const ParseFlags& flags) {
  return detail::read_function(source, func, flags, func, [&](CXCursor fn, const FunctionList&) {
    return detail::qualified_name_of(fn, func);
  });
}

std::optional<Signature> signature(const std::string& source, const std::string& func,
                                   const ParseFlags& flags) {
  return detail::read_function(source, func, flags, std::optional<Signature>(),
                               [](CXCursor fn, const FunctionList&) { return detail::signature_of(fn); });
}

std::string clean_type(CXType ct) {
  CXType t = ct;
  if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference) t = clang_getPointeeType(t);
  // libclang reports failing type queries as invalid types rather than errors.
  if (t.kind == CXType_Invalid) return spelling(ct);
  if (spelling(t).find("vector") != std::string::npos && clang_Type_getNumTemplateArguments(t) >= 1) {
    CXType arg = clang_Type_getTemplateArgumentAsType(t, 0);
    if (arg.kind == CXType_Invalid) return spelling(ct);
    // Keeps only the element type, in canonical form, so `const std::vector<int>&` yields
    // `std::vector<int>`.
    return "std::vector<" + spelling(clang_getCanonicalType(arg)) + ">";
  }
  CXType canon = clang_getCanonicalType(t);
  if (canon.kind == CXType_Invalid) return spelling(ct);
  std::string cs = spelling(canon);
  if (cs.find("basic_string<char") != std::string::npos) return "std::string";
  // Only the outer reference is gone here: `const int&` yields `const int`.
  return cs;
}

std::optional<std::vector<Field>> aggregate_fields(const std::string& source, const std::string& type_name,
                                                   const ParseFlags& flags) {
  std::string bare = detail::bare_type_name(type_name);
  if (bare.empty()) return std::nullopt;
  UnitPtr unit;
  try {
    unit = tu(source, flags);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Held until return, since the walk and the field reading both use the unit's cursors.
  auto lk = unit->lock();
  CXCursor rec = clang_getNullCursor();
  infile_records(*unit, [&](CXCursor c) {
    if (spelling(c) != bare) return true;
    rec = c;
    // Ends the walk at the first record of that name.
    return false;
  });
  if (is_null(rec)) return std::nullopt;
  return detail::record_fields(rec);
}

}  // namespace quorvane::adapters::cpp::analysis
