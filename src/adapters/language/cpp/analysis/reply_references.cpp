// The reply rule on library references: what the rewrite reaches must be reached by the original or pure.
#include <string_view>
#include <unordered_set>

#include "adapters/language/cpp/analysis/call_walk.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/reply_rules.hpp"
#include "adapters/language/cpp/pure_library.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

bool integer_parameters(CXCursor fn) {
  const int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    CXType t = clang_getCanonicalType(clang_getCursorType(clang_Cursor_getArgument(fn, i)));
    if (!(t.kind >= CXType_Bool && t.kind <= CXType_Int128) && t.kind != CXType_Enum) return false;
  }
  return true;
}

// A library variable whose value is fixed: a const number, an enumerator's worth (std::is_integral_v,
// std::string::npos). An object of a class type is judged by name, since calling it runs its code.
bool fixed_library_value(CXCursor var) {
  CXType t = clang_getCanonicalType(clang_getCursorType(var));
  if (!is_const_storage(t, References::keep) || holds_indirection(t)) return false;
  while (t.kind == CXType_ConstantArray) t = clang_getCanonicalType(clang_getArrayElementType(t));
  return t.kind != CXType_Record;
}

// Every library entity that a definition and the user's code it leads into reference, with the text that
// refuses it. One walk of the file's call graph (the one the side-effect and shared-state questions take),
// asked never to stop.
class ReferenceRules : public CallRules {
 public:
  ReferenceRules(CXCursor fn, Findings& out) : from_(start_of(fn)), to_(end_of(fn)), out_(out) {}

  std::optional<std::string> look(CXCursor c, std::vector<Callee>& next) override {
    const CXCursorKind k = kind_of(c);
    if ((k == CXCursor_VarDecl || k == CXCursor_UnexposedDecl) && !at_in_definition(c)) {
      // State a function of the file keeps is the reply's new state when the original never reaches it.
      if (static_state(c)) {
        const std::string holder = qualified(clang_getCursorSemanticParent(c));
        const std::string var = declared_name(c);
        out_.push_back({.at = to_,
                        .key = "state\n" + holder + "::" + var,
                        .message = "the rewrite calls '" + holder +
                                   "', which keeps state between calls in '" + var +
                                   "' and which the original does not call",
                        .pair = {},
                        .shown = {}});
      }
      return std::nullopt;
    }
    if (k == CXCursor_OverloadedDeclRef) {
      // A call the template's instantiation resolves: any of the names may be the one called.
      const unsigned n = clang_getNumOverloadedDecls(c);
      for (unsigned i = 0; i < n; ++i) judge(c, clang_getOverloadedDecl(c, i), next);
      return std::nullopt;
    }
    if (k == CXCursor_TypeRef) {
      // A class of the user's code stands for its methods, which the library may run on its objects.
      CXCursor ref = clang_getCursorReferenced(c);
      if (!is_null(ref) && is_record(kind_of(ref))) {
        CXCursor def = clang_getCursorDefinition(ref);
        if (!is_null(def) && user_declaration(def))
          for (CXCursor member : children(def)) lead(member, member, next);
      }
      return std::nullopt;
    }
    if (k != CXCursor_CallExpr && k != CXCursor_DeclRefExpr && k != CXCursor_MemberRefExpr)
      return std::nullopt;
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref)) return std::nullopt;
    if (k == CXCursor_CallExpr) {
      if (called_through_listed_object(c, ref)) return std::nullopt;
      // A callee the reply named is judged at its name, as written.
      CXCursor callee = peeled_callee(c);
      if (!is_null(callee) &&
          (kind_of(callee) == CXCursor_DeclRefExpr || kind_of(callee) == CXCursor_MemberRefExpr) &&
          clang_equalCursors(clang_getCursorReferenced(callee), ref) != 0)
        return std::nullopt;
    }
    judge(c, ref, next);
    return std::nullopt;
  }

 private:
  void lead(CXCursor decl, CXCursor named, std::vector<Callee>& next) {
    const CXCursorKind k = kind_of(decl);
    if (!is_function_like(k) && k != CXCursor_Constructor && k != CXCursor_Destructor) return;
    CXCursor def = clang_getCursorDefinition(decl);
    if (!is_null(def) && user_declaration(def))
      next.push_back(Callee{.def = def, .named = named, .verb = "calls"});
  }

  void judge(CXCursor at, CXCursor decl, std::vector<Callee>& next) {
    const CXCursorKind k = kind_of(decl);
    const bool function = is_function_like(k) || k == CXCursor_Constructor || k == CXCursor_Destructor;
    if (!function && k != CXCursor_VarDecl) return;  // fields, parameters, enumerators: values
    if (listed_object_member(decl)) return;
    if (k == CXCursor_VarDecl) {
      CXCursor parent = clang_getCursorSemanticParent(decl);
      const CXCursorKind pk = is_null(parent) ? CXCursor_NoDeclFound : kind_of(parent);
      const bool shared = pk == CXCursor_TranslationUnit || pk == CXCursor_Namespace || is_record(pk) ||
                          pk == CXCursor_LinkageSpec || pk == CXCursor_UnexposedDecl;
      if (!shared || user_declaration(decl) || fixed_library_value(decl)) return;
    } else {
      CXCursor def = clang_getCursorDefinition(decl);
      if (!is_null(def) && user_declaration(def)) {
        lead(decl, decl, next);
        return;
      }
      // A declaration of the user's code without a body in view is another unit's: judged by name like the
      // library's, against the original.
    }
    const std::string name = qualified(decl);
    const Purity purity = library_purity(name);
    if (purity == Purity::yes && !promise(name)) return;
    if (purity == Purity::for_integers && function && integer_parameters(decl)) return;
    unsigned where = start_of(at);
    if (where < from_ || where >= to_) where = to_;  // in a function the definition leads into
    // A constructor's call is written as the variable it makes ("rd" of "std::random_device rd;").
    const std::string shown = at_in_definition(at) && k != CXCursor_Constructor ? shown_name(at, decl) : name;
    std::string message;
    if (promise(name))
      message = promise_refusal(shown);
    else if (function)
      message = "the rewrite calls '" + shown +
                "', which the original does not and which is not on the list of pure library functions";
    else
      message = "the rewrite uses '" + shown +
                "', which the original does not and which is not on the list of pure library functions";
    out_.push_back(
        {.at = where, .key = "reference\n" + name, .message = std::move(message), .pair = {}, .shown = {}});
  }

  static bool promise(const std::string& name) {
    return name == "std::assume_aligned" || name == "std::unreachable";
  }

  bool at_in_definition(CXCursor c) const {
    const unsigned s = start_of(c);
    return s >= from_ && s < to_;
  }

  // `std::ranges::sort(v)` calls the operator() of a listed object: the object is judged by its name, and
  // the members of its class are then its own.
  bool called_through_listed_object(CXCursor call, CXCursor method) {
    if (kind_of(method) != CXCursor_CXXMethod || spelling(method) != "operator()") return false;
    std::vector<CXCursor> kids = children(call);
    for (std::size_t i = 0; i < kids.size() && i < 2; ++i) {
      CXCursor e = kids[i];
      for (int depth = 0;
           depth < 8 && (kind_of(e) == CXCursor_UnexposedExpr || kind_of(e) == CXCursor_ParenExpr); ++depth) {
        std::vector<CXCursor> inner = children(e);
        if (inner.size() != 1) break;
        e = inner[0];
      }
      if (kind_of(e) != CXCursor_DeclRefExpr) continue;
      CXCursor object = clang_getCursorReferenced(e);
      if (is_null(object) || kind_of(object) != CXCursor_VarDecl || user_declaration(object) ||
          library_purity(qualified(object)) != Purity::yes)
        continue;
      objects_.insert(take(clang_getCursorUSR(clang_getCursorSemanticParent(method))));
      return true;
    }
    return false;
  }

  // A method of the class of a listed object.
  bool listed_object_member(CXCursor decl) const {
    if (kind_of(decl) != CXCursor_CXXMethod) return false;
    return objects_.count(take(clang_getCursorUSR(clang_getCursorSemanticParent(decl)))) != 0;
  }

  unsigned from_;
  unsigned to_;
  Findings& out_;
  std::unordered_set<std::string> objects_;
};

}  // namespace

// Each library function, operator and variable the rewrite reaches, itself or through the user's functions
// it calls, must be reached by the original too or be on the list of pure library functions.
void reference_findings(const Definition& d, Findings& out) {
  ReferenceRules rules(d.fn, out);
  CallMemo memo;
  if (std::optional<CallFinding> cut = walk_calls(d.fn, rules, memo))
    add(out, end_of(d.fn), "the rewrite " + cut->what);
}

}  // namespace quorvane::adapters::cpp::analysis::reply
