#include "adapters/language/cpp/analysis/shared_state.hpp"

#include <clang-c/Index.h>

#include <array>
#include <string_view>

#include "adapters/language/cpp/analysis/call_walk.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// Builtins that read and write memory atomically: hidden state is what they are for.
constexpr std::array<std::string_view, 3> ATOMIC_BUILTINS = {"__atomic_", "__sync_", "__c11_atomic_"};

bool atomic_type(CXType t) { return spelling(clang_getCanonicalType(t)).find("atomic") != std::string::npos; }

bool in_system_header(CXCursor c) { return clang_Location_isInSystemHeader(clang_getCursorLocation(c)) != 0; }

// The file's own code or its project's headers: the library's is taken as free of hidden state.
bool user_code(CXCursor c) { return location_file(c) != nullptr && !in_system_header(c); }

bool record_like(CXCursorKind k) {
  return k == CXCursor_StructDecl || k == CXCursor_ClassDecl || k == CXCursor_UnionDecl ||
         k == CXCursor_ClassTemplate;
}

// A variable every call sees: at file or namespace scope, or a static member.
bool shared_variable(CXCursor var) {
  CXCursor parent = clang_getCursorSemanticParent(var);
  if (is_null(parent)) return false;
  const CXCursorKind pk = clang_getCursorKind(parent);
  if (pk == CXCursor_TranslationUnit || pk == CXCursor_Namespace) return true;
  const CX_StorageClass sc = clang_Cursor_getStorageClass(var);
  return sc == CX_SC_Static || sc == CX_SC_Extern || clang_getCursorTLSKind(var) != CXTLS_None;
}

// The operand of a cast: its last child that is an expression.
CXCursor operand_of(CXCursor cast) {
  CXCursor out = clang_getNullCursor();
  for (CXCursor k : children(cast))
    if (clang_isExpression(clang_getCursorKind(k)) != 0) out = k;
  return out;
}

// A C-style cast that turns a const object or a pointer to const into a writable reference or pointer.
bool drops_const(CXCursor cast) {
  CXCursor from_c = operand_of(cast);
  if (is_null(from_c)) return false;
  const CXType to = clang_getCanonicalType(clang_getCursorType(cast));
  const CXType from = clang_getCanonicalType(clang_getCursorType(from_c));
  if (to.kind == CXType_Pointer) {
    if (is_const_storage(clang_getPointeeType(to))) return false;
    if (from.kind == CXType_Pointer) return is_const_storage(clang_getPointeeType(from));
    return from.kind == CXType_ConstantArray && is_const_storage(from);  // a const array decays
  }
  // An expression's type is never a reference: the written type tells a cast to one.
  const std::vector<std::string> toks = token_spellings(cast);
  bool reference = false;
  for (const auto& t : toks) {
    if (t == ")") break;
    if (t == "const") return false;
    reference = reference || t == "&" || t == "&&";
  }
  return reference && is_const_storage(from);
}

std::optional<std::string> variable_reason(CXCursor var) {
  const CXType t = clang_getCursorType(var);
  const std::string name = spelling(var);
  if (atomic_type(t)) return "uses the atomic '" + name + "'";
  // Const storage that points elsewhere (a buffer behind `static long* const`) shares what it points to.
  if (is_const_storage(t) && !reaches_writable(t)) return std::nullopt;
  if (clang_getCursorTLSKind(var) != CXTLS_None) return "keeps the thread_local variable '" + name + "'";
  if (clang_Cursor_getStorageClass(var) == CX_SC_Static) return "keeps the static variable '" + name + "'";
  return std::nullopt;
}

std::optional<std::string> node_reason(CXCursor c) {
  switch (clang_getCursorKind(c)) {
    case CXCursor_VarDecl:
      return variable_reason(c);
    case CXCursor_DeclRefExpr:
    case CXCursor_MemberRefExpr: {
      CXCursor ref = clang_getCursorReferenced(c);
      if (is_null(ref)) return std::nullopt;
      const CXCursorKind rk = clang_getCursorKind(ref);
      if (rk == CXCursor_FieldDecl) {
        if (atomic_type(clang_getCursorType(ref))) return "uses the atomic member '" + spelling(ref) + "'";
        if (clang_CXXField_isMutable(ref) != 0) return "touches the mutable member '" + spelling(ref) + "'";
        return std::nullopt;
      }
      if (rk != CXCursor_VarDecl || !shared_variable(ref)) return std::nullopt;
      const CXType t = clang_getCursorType(ref);
      if (atomic_type(t)) return "uses the atomic '" + spelling(ref) + "'";
      if (!is_const_storage(t)) return "touches the non-const global '" + spelling(ref) + "'";
      if (reaches_writable(t))
        return "touches the global '" + spelling(ref) + "', which points to shared state";
      return std::nullopt;
    }
    case CXCursor_CXXConstCastExpr:
      return "casts away const (const_cast)";
    case CXCursor_CXXReinterpretCastExpr:
      return "reinterprets memory (reinterpret_cast)";
    case CXCursor_CStyleCastExpr:
      if (drops_const(c)) return "casts away const (a C-style cast)";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// What the shared-state question looks for, following what a node refers to into the file and the
// project's headers.
class SharedRules : public CallRules {
 public:
  std::optional<std::string> look(CXCursor c, std::vector<Callee>& next) override {
    if (std::optional<std::string> why = node_reason(c)) return why;
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref) || clang_equalCursors(ref, c) != 0) return std::nullopt;
    const CXCursorKind rk = clang_getCursorKind(ref);
    if (!is_function_like(rk) && !record_like(rk)) return std::nullopt;
    CXCursor def = clang_getCursorDefinition(ref);
    if (!is_null(def)) {
      if (user_code(def)) lead_into(def, next);
      return std::nullopt;
    }
    // A method without a body in view: its class's methods are followed where the class is referred to.
    if (rk != CXCursor_FunctionDecl || location_file(ref) == nullptr || in_system_header(ref))
      return std::nullopt;
    return "calls '" + spelling(ref) + "', whose body is not in the file";
  }

  std::optional<std::string> after(CXCursor def) override {
    for (const std::string& t : token_spellings(def))
      for (std::string_view prefix : ATOMIC_BUILTINS)
        if (t.rfind(prefix, 0) == 0) return "uses the atomic builtin '" + t + "'";
    return std::nullopt;
  }

 private:
  // A class of the user's code stands for its methods: any of them may run on its objects' behalf (a
  // functor's call operator inside a library algorithm), and a reason then names the method.
  static void lead_into(CXCursor def, std::vector<Callee>& next) {
    if (!record_like(clang_getCursorKind(def))) {
      next.push_back(Callee{.def = def, .named = def, .verb = "calls"});
      return;
    }
    for (CXCursor member : children(def)) {
      const CXCursorKind k = clang_getCursorKind(member);
      if (!is_function_like(k) && !record_like(k)) continue;
      CXCursor body = clang_getCursorDefinition(member);
      if (!is_null(body) && user_code(body)) lead_into(body, next);
    }
  }
};

}  // namespace

std::optional<std::string> shared_state_reason(const std::string& source, const std::string& func,
                                               const ParseFlags& flags) {
  return detail::read_function<std::optional<std::string>>(
      source, func, flags, std::nullopt, [](CXCursor fn, const FunctionList&) -> std::optional<std::string> {
        SharedRules rules;
        CallMemo memo;
        std::optional<CallFinding> found = walk_calls(fn, rules, memo);
        if (!found) return std::nullopt;
        // Only the function where it was found is named: the question is whether, not how.
        if (found->via.empty()) return found->what;
        return "calls '" + found->via.back().name + "', which " + found->what;
      });
}

}  // namespace quorvane::adapters::cpp::analysis
