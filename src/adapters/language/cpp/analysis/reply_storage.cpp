// The reply rule on storage: no new static or thread-local state beyond constant tables, no volatile.
#include <optional>
#include <string_view>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

bool const_object(CXType t) { return is_const_storage(t, References::strip); }

// Volatile at any level of pointers, references and arrays.
bool volatile_anywhere(CXType t) {
  for (int depth = 0; depth < 32; ++depth) {
    t = clang_getCanonicalType(t);
    if (clang_isVolatileQualifiedType(t) != 0) return true;
    switch (t.kind) {
      case CXType_Pointer:
      case CXType_LValueReference:
      case CXType_RValueReference:
      case CXType_MemberPointer:
        t = clang_getPointeeType(t);
        break;
      case CXType_ConstantArray:
      case CXType_IncompleteArray:
      case CXType_VariableArray:
        t = clang_getArrayElementType(t);
        break;
      default:
        return false;
    }
  }
  return false;
}

// Declared with the word constexpr: the compiler then proves the initialisation constant itself.
bool declared_constexpr(CXCursor var) {
  for (const std::string& t : token_spellings(var)) {
    if (t == "constexpr" || t == "constinit") return true;
    if (t == spelling(var)) break;  // what follows the name is the initialiser
  }
  return false;
}

// A variable that holds the same value in every call: at file or namespace scope or a static local, and
// const.
bool fixed_variable(CXCursor var) {
  if (!const_object(clang_getCursorType(var))) return false;
  CXCursor parent = clang_getCursorSemanticParent(var);
  CXCursorKind pk = is_null(parent) ? CXCursor_NoDeclFound : kind_of(parent);
  return pk == CXCursor_TranslationUnit || pk == CXCursor_Namespace || is_record(pk) ||
         clang_Cursor_getStorageClass(var) == CX_SC_Static;
}

// The initialiser computes from literals, operators and fixed names alone: the same value whatever call runs
// it first. A call, a parameter, a local or a lambda may differ from one call to the next.
bool constant_initialiser(CXCursor var) {
  bool constant = true;
  for (CXCursor k : children(var)) {
    if (clang_isExpression(kind_of(k)) == 0) continue;
    auto judge = [&](CXCursor c) {
      switch (kind_of(c)) {
        case CXCursor_IntegerLiteral:
        case CXCursor_FloatingLiteral:
        case CXCursor_CharacterLiteral:
        case CXCursor_StringLiteral:
        case CXCursor_CXXBoolLiteralExpr:
        case CXCursor_CXXNullPtrLiteralExpr:
        case CXCursor_InitListExpr:
        case CXCursor_UnexposedExpr:
        case CXCursor_ParenExpr:
        case CXCursor_UnaryOperator:
        case CXCursor_BinaryOperator:
        case CXCursor_ConditionalOperator:
        case CXCursor_CStyleCastExpr:
        case CXCursor_CXXStaticCastExpr:
        case CXCursor_CXXFunctionalCastExpr:
        case CXCursor_UnaryExpr:
        case CXCursor_TypeRef:
          return true;
        case CXCursor_DeclRefExpr: {
          CXCursor ref = clang_getCursorReferenced(c);
          bool fixed = !is_null(ref) && (kind_of(ref) == CXCursor_EnumConstantDecl ||
                                         (kind_of(ref) == CXCursor_VarDecl && fixed_variable(ref)));
          constant = constant && fixed;
          return fixed;
        }
        default:
          constant = false;
          return false;
      }
    };
    if (!judge(k)) {
      constant = false;
      break;
    }
    visit_descendants(k, judge);
    if (!constant) break;
  }
  return constant;
}

void var_decl(CXCursor c, Findings& out) {
  CXType t = clang_getCursorType(c);
  const CX_StorageClass sc = clang_Cursor_getStorageClass(c);
  const std::string which = declared_name(c) + " " + spelling(t);
  if (std::optional<StaticState> state = static_state(c)) {
    const std::string kind =
        clang_getCursorTLSKind(c) != CXTLS_None ? "a thread_local variable" : "a static variable";
    switch (*state) {
      case StaticState::writable:
        add(out, start_of(c), "the rewrite adds " + kind + ": state kept between calls", which);
        break;
      case StaticState::indirect:
        add(out, start_of(c),
            "the rewrite adds " + kind + " '" + declared_name(c) +
                "' that points, refers or calls elsewhere: state kept between calls",
            which);
        break;
      case StaticState::run_time:
        add(out, start_of(c),
            "the rewrite adds " + kind + " '" + declared_name(c) +
                "' set at run time: its first call's value is kept",
            which);
        break;
    }
  }
  if (sc == CX_SC_Extern) add(out, start_of(c), "the rewrite adds an extern declaration");
  if (volatile_anywhere(t)) add(out, start_of(c), "the rewrite uses volatile");
}

// A static data member is a global under a class's name: writable, or reaching other storage, it keeps
// state.
void static_member(CXCursor c, Findings& out) {
  CXCursor ref = clang_getCursorReferenced(c);
  if (is_null(ref) || kind_of(ref) != CXCursor_VarDecl) return;
  CXCursor parent = clang_getCursorSemanticParent(ref);
  if (is_null(parent) || !is_record(kind_of(parent))) return;
  CXType t = clang_getCursorType(ref);
  if (const_object(t) && !holds_indirection(t)) return;
  const std::string name = spelling(parent) + "::" + spelling(ref);
  add(out, start_of(c),
      const_object(t)
          ? "the rewrite touches the static member '" + name +
                "', which points elsewhere: state "
                "kept between calls"
          : "the rewrite touches the non-const static member '" + name + "': state kept between calls");
}

}  // namespace

// A variable of static or thread storage is admitted only as a constant that reaches no other storage: a
// table of numbers or literal strings. Anything that allocates, points, captures or is set at run time keeps
// state between calls. By name and type: the original's own state is the sanitizer and race builds' to judge,
// a new one is not.
// A structured binding's declaration names no variable of its own: it is shown by its bindings.
std::string declared_name(CXCursor c) {
  if (kind_of(c) == CXCursor_VarDecl) return spelling(c);
  std::string names;
  for (CXCursor k : children(c))
    if (!spelling(k).empty() && clang_isDeclaration(kind_of(k)) != 0)
      names += (names.empty() ? "" : ", ") + spelling(k);
  return "[" + names + "]";
}

std::optional<StaticState> static_state(CXCursor var) {
  const bool tls = clang_getCursorTLSKind(var) != CXTLS_None;
  if (!tls && clang_Cursor_getStorageClass(var) != CX_SC_Static) return std::nullopt;
  const CXType t = clang_getCursorType(var);
  if (!const_object(t)) return StaticState::writable;
  if (holds_indirection(t)) return StaticState::indirect;
  if (!declared_constexpr(var) && !constant_initialiser(var)) return StaticState::run_time;
  return std::nullopt;
}

void storage_findings(const Definition& d, Findings& out) {
  visit_descendants(d.fn, [&](CXCursor c) {
    switch (kind_of(c)) {
      case CXCursor_VarDecl:
      case CXCursor_UnexposedDecl:  // a structured binding's declaration
        var_decl(c, out);
        break;
      case CXCursor_DeclRefExpr:
      case CXCursor_MemberRefExpr:
        static_member(c, out);
        break;
      default:
        break;
    }
  });
}

}  // namespace quorvane::adapters::cpp::analysis::reply
