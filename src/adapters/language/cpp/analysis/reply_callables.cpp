// The reply rule on callables handed to library algorithms: each one the reply writes must be pure.
#include <string_view>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// A library algorithm calls what it is given as often and in what order it likes: a callable whose answer
// depends on its earlier calls gives another result on inputs larger than the check's. The callable must be
// pure: no mutable lambda, no write to what outlives one call (a capture, a member of the function object,
// anything reached through them).
class CallableRules {
 public:
  explicit CallableRules(Findings& out) : out_(out) {}

  void call(CXCursor c) {
    CXCursor callee = clang_getCursorReferenced(c);
    if (is_null(callee) || user_declaration(callee)) return;
    const int n = clang_Cursor_getNumArguments(c);
    for (int i = 0; i < n; ++i) {
      CXCursor arg = peeled(clang_Cursor_getArgument(c, i));
      if (kind_of(arg) == CXCursor_DeclRefExpr) arg = lambda_of(clang_getCursorReferenced(arg));
      if (is_null(arg)) continue;
      std::optional<std::string> role;
      if (kind_of(arg) == CXCursor_LambdaExpr) {
        role = stateful_lambda(arg);
      } else {
        role = stateful_object(clang_Cursor_getArgument(c, i));
      }
      if (!role) continue;
      const std::string name = shown_name(peeled_callee(c), callee);
      add(out_, start_of(arg),
          "the rewrite passes '" + name + "' a " + *role + " that keeps state between calls");
    }
  }

 private:
  static CXCursor peeled(CXCursor e) {
    for (int depth = 0; depth < 16 && !is_null(e); ++depth) {
      const CXCursorKind k = kind_of(e);
      if (k != CXCursor_UnexposedExpr && k != CXCursor_ParenExpr) return e;
      std::vector<CXCursor> kids = children(e);
      if (kids.size() != 1) return e;
      e = kids[0];
    }
    return e;
  }

  // The lambda a local variable is initialised with, else a null cursor.
  static CXCursor lambda_of(CXCursor var) {
    if (is_null(var) || kind_of(var) != CXCursor_VarDecl) return clang_getNullCursor();
    for (CXCursor k : children(var)) {
      CXCursor e = peeled(k);
      if (kind_of(e) == CXCursor_LambdaExpr) return e;
    }
    return clang_getNullCursor();
  }

  // What the callable is to the algorithm, by its parameters and result.
  static std::string role(int params, bool yes_no) {
    if (yes_no && params == 2) return "comparator";
    if (yes_no && params == 1) return "predicate";
    return "function";
  }

  // A lambda's parameters, and whether it returns a truth value: what its own return statements give.
  static std::string lambda_role(CXCursor lambda, CXCursor body) {
    int params = 0;
    for (CXCursor k : children(lambda))
      if (kind_of(k) == CXCursor_ParmDecl) ++params;
    bool yes_no = false;
    visit_descendants(body, [&](CXCursor c) {
      if (kind_of(c) == CXCursor_LambdaExpr) return Walk::Skip;
      if (kind_of(c) == CXCursor_ReturnStmt) {
        for (CXCursor e : children(c))
          yes_no = yes_no || clang_getCanonicalType(clang_getCursorType(e)).kind == CXType_Bool;
      }
      return Walk::Recurse;
    });
    return role(params, yes_no);
  }

  std::optional<std::string> stateful_lambda(CXCursor lambda) {
    CXCursor body = clang_getNullCursor();
    for (CXCursor k : children(lambda))
      if (kind_of(k) == CXCursor_CompoundStmt) body = k;
    const std::vector<KindedToken> toks = kinded_tokens(lambda);
    const unsigned body_at = is_null(body) ? end_of(lambda) : start_of(body);
    bool is_mutable = false;
    for (const KindedToken& t : toks)
      if (t.start < body_at && is_word(t) && t.spelling == "mutable") is_mutable = true;
    if (is_null(body) || (!is_mutable && !writes_outside(body, lambda))) return std::nullopt;
    return lambda_role(lambda, body);
  }

  // A function object of the user's code: every call operator of its class, which may keep state in the
  // object's members.
  std::optional<std::string> stateful_object(CXCursor arg) {
    CXType t = clang_getCanonicalType(clang_getCursorType(arg));
    if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference)
      t = clang_getCanonicalType(clang_getPointeeType(t));
    if (t.kind != CXType_Record) return std::nullopt;
    CXCursor decl = clang_getCursorDefinition(clang_getTypeDeclaration(t));
    if (is_null(decl) || !user_declaration(decl)) return std::nullopt;
    for (CXCursor m : children(decl)) {
      if (kind_of(m) != CXCursor_CXXMethod || spelling(m) != "operator()") continue;
      CXCursor def = clang_getCursorDefinition(m);
      if (is_null(def)) continue;
      if (writes_outside(def, def)) {
        const CXType type = clang_getCursorType(m);
        return role(clang_getNumArgTypes(type),
                    clang_getCanonicalType(clang_getResultType(type)).kind == CXType_Bool);
      }
    }
    return std::nullopt;
  }

  // Whether `body` writes to anything not declared within `scope`: through an assignment, an increment, a
  // non-const method, a non-const reference argument or an address taken.
  bool writes_outside(CXCursor body, CXCursor scope) {
    const unsigned from = start_of(scope);
    const unsigned to = end_of(scope);
    bool found = false;
    visit_descendants(body, [&](CXCursor c) {
      if (found) return Walk::Skip;
      for (CXCursor target : written_by(c))
        if (outlives(target, from, to)) found = true;
      return Walk::Recurse;
    });
    return found;
  }

  // The operator token of a unary or binary expression, found outside its operands.
  static std::string operator_token(CXCursor op, bool binary) {
    const std::vector<CXCursor> kids = children(op);
    if (kids.empty()) return {};
    const std::vector<KindedToken> toks = kinded_tokens(op);
    if (binary) {
      const unsigned after = end_of(kids.front());
      for (const KindedToken& t : toks)
        if (t.start >= after) return t.spelling;
      return {};
    }
    if (!toks.empty() && toks.front().start < start_of(kids.front())) return toks.front().spelling;
    if (!toks.empty() && toks.back().start >= end_of(kids.front())) return toks.back().spelling;
    return {};
  }

  // The expressions `c` writes to.
  static std::vector<CXCursor> written_by(CXCursor c) {
    const CXCursorKind k = kind_of(c);
    std::vector<CXCursor> kids = children(c);
    if (k == CXCursor_CompoundAssignOperator && !kids.empty()) return {kids.front()};
    if (k == CXCursor_BinaryOperator && !kids.empty() && operator_token(c, true) == "=")
      return {kids.front()};
    if (k == CXCursor_UnaryOperator && !kids.empty()) {
      const std::string op = operator_token(c, false);
      if (op == "++" || op == "--" || op == "&") return {kids.front()};
      return {};
    }
    if (k != CXCursor_CallExpr) return {};
    CXCursor fn = clang_getCursorReferenced(c);
    if (is_null(fn)) return {};
    std::vector<CXCursor> out;
    const int n = clang_Cursor_getNumArguments(c);
    int first_param = 0;
    if (kind_of(fn) == CXCursor_CXXMethod && clang_CXXMethod_isStatic(fn) == 0) {
      CXCursor callee = peeled_callee(c);
      const bool member_call = !is_null(callee) && kind_of(callee) == CXCursor_MemberRefExpr;
      CXCursor object = clang_getNullCursor();
      if (member_call) {
        std::vector<CXCursor> base = children(callee);
        object = base.empty() ? callee : base.front();  // an implicit this: the object's own member
      } else if (n > 0) {
        object = clang_Cursor_getArgument(c, 0);  // an operator's left operand
        first_param = 1;
      }
      if (!is_null(object) && clang_CXXMethod_isConst(fn) == 0) out.push_back(object);
    }
    for (int i = first_param; i < n; ++i) {
      CXType p = clang_getArgType(clang_getCursorType(fn), static_cast<unsigned>(i - first_param));
      if (p.kind == CXType_Invalid) continue;
      p = clang_getCanonicalType(p);
      if ((p.kind == CXType_LValueReference || p.kind == CXType_RValueReference) &&
          clang_isConstQualifiedType(clang_getCanonicalType(clang_getPointeeType(p))) == 0)
        out.push_back(clang_Cursor_getArgument(c, i));
    }
    return out;
  }

  // Whether what `e` names may outlive one call of the callable: a variable declared outside [from, to), a
  // member of the object, or what cannot be told.
  static bool outlives(CXCursor e, unsigned from, unsigned to) {
    for (int depth = 0; depth < 32 && !is_null(e); ++depth) {
      const CXCursorKind k = kind_of(e);
      std::vector<CXCursor> kids = children(e);
      if (k == CXCursor_DeclRefExpr) {
        CXCursor d = clang_getCursorReferenced(e);
        if (is_null(d)) return true;
        const CXCursorKind dk = kind_of(d);
        if (dk != CXCursor_VarDecl && dk != CXCursor_ParmDecl) return dk != CXCursor_FunctionDecl;
        const unsigned at = start_of(d);
        return !(location_file(d) == location_file(e) && at >= from && at < to &&
                 clang_Cursor_getStorageClass(d) != CX_SC_Static);
      }
      if (k == CXCursor_MemberRefExpr && kids.empty()) return true;  // this->member
      if (k == CXCursor_CXXThisExpr) return true;
      if (k == CXCursor_UnexposedExpr || k == CXCursor_ParenExpr || k == CXCursor_MemberRefExpr ||
          k == CXCursor_ArraySubscriptExpr || k == CXCursor_UnaryOperator) {
        if (kids.empty()) return true;
        e = kids.front();
        continue;
      }
      if (k == CXCursor_CallExpr) {
        // An element of a container or what a method returns: the object it is called on.
        CXCursor callee = peeled_callee(e);
        if (!is_null(callee) && kind_of(callee) == CXCursor_MemberRefExpr && !children(callee).empty()) {
          e = children(callee).front();
          continue;
        }
        if (clang_Cursor_getNumArguments(e) > 0 &&
            kind_of(clang_getCursorReferenced(e)) == CXCursor_CXXMethod) {
          e = clang_Cursor_getArgument(e, 0);
          continue;
        }
        return true;
      }
      return true;
    }
    return true;
  }

  Findings& out_;
};

}  // namespace

// Each callable of the reply's own that it hands to a library function is pure.
void callable_findings(const Definition& d, Findings& out) {
  CallableRules rules(out);
  visit_descendants(d.fn, [&](CXCursor c) {
    if (kind_of(c) == CXCursor_CallExpr) rules.call(c);
    return Walk::Recurse;
  });
}

}  // namespace quorvane::adapters::cpp::analysis::reply
