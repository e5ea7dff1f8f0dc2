/*
 * Decides from libclang's syntax tree whether a function body changes one of its parameters, and
 * lists the parameters taken by non-const lvalue reference. For the first question the body is
 * walked with the path of ancestors kept on a stack, and from a use of the parameter the search
 * climbs that path until an enclosing expression settles whether it writes or reads. References
 * bound to the parameter are queued and searched the same way in later rounds. The answer is a
 * sentence for the reader, or nothing when no change was found.
 */
#include "adapters/language/cpp/analysis/params.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace detail {

// Keeps the parameter's position in the full list beside its type: for `f(int a, const int& b,
// std::string& c)` the result is one entry with index 2. By-value, pointer and rvalue reference
// parameters are left out.
std::vector<WrittenParam> written_params_of(CXCursor fn) {
  std::vector<WrittenParam> out;
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    CXType t = clang_getCursorType(clang_Cursor_getArgument(fn, i));
    if (t.kind != CXType_LValueReference) continue;
    // The canonical pointee carries const also when it came through a typedef.
    CXType pointee = clang_getCanonicalType(clang_getPointeeType(t));
    if (clang_isConstQualifiedType(pointee) != 0) continue;
    out.push_back({i, clean_type(t)});
  }
  return out;
}

}  // namespace detail

namespace {

// Standard algorithms that write through the iterators they are given.
constexpr std::string_view MUTATING_ALGORITHMS[] = {"sort",
                                                    "stable_sort",
                                                    "partial_sort",
                                                    "nth_element",
                                                    "reverse",
                                                    "rotate",
                                                    "shuffle",
                                                    "fill",
                                                    "fill_n",
                                                    "iota",
                                                    "remove",
                                                    "remove_if",
                                                    "unique",
                                                    "replace",
                                                    "replace_if",
                                                    "swap_ranges",
                                                    "iter_swap",
                                                    "generate",
                                                    "generate_n",
                                                    "partition",
                                                    "stable_partition",
                                                    "next_permutation",
                                                    "prev_permutation",
                                                    "make_heap",
                                                    "push_heap",
                                                    "pop_heap",
                                                    "sort_heap",
                                                    "inplace_merge",
                                                    "random_shuffle"};

// Accepts pointers as well as lvalue references, and tests const on what is referred to, not on
// the pointer itself: `int&`, `int*` and `int* const` pass, `const int&` and `const int*` do not.
// Callers that want references alone must check the kind themselves.
bool non_const_lvalue_ref(CXType t) {
  t = clang_getCanonicalType(t);
  if (t.kind != CXType_LValueReference && t.kind != CXType_Pointer) return false;
  return clang_isConstQualifiedType(clang_getCanonicalType(clang_getPointeeType(t))) == 0;
}

// Offsets are those of the expansion, so code produced by a macro is placed where the macro is
// used. The start is the first character and `end_of` is one past the last, which lets both be
// compared directly with token starts.
unsigned start_of(CXCursor c) {
  unsigned off = 0;
  clang_getExpansionLocation(clang_getRangeStart(clang_getCursorExtent(c)), nullptr, nullptr, nullptr, &off);
  return off;
}
unsigned end_of(CXCursor c) {
  unsigned off = 0;
  clang_getExpansionLocation(clang_getRangeEnd(clang_getCursorExtent(c)), nullptr, nullptr, nullptr, &off);
  return off;
}

bool same(CXCursor a, CXCursor b) { return clang_equalCursors(a, b) != 0; }

// The operator token of a unary, binary or compound-assignment expression whose operand `operand` is.
std::string operator_after(CXCursor op, CXCursor operand) {
  // In `a += b` with `a` at offset 0, the operand ends at 1 and the first token starting there or
  // later is `+=`. The result is empty when nothing follows the operand, as in `++a`.
  const unsigned at = end_of(operand);
  for (const Token& t : tokens(op))
    if (t.start >= at) return t.spelling;
  return {};
}
std::string operator_before(CXCursor op, CXCursor operand) {
  // Keeps the last token seen before the operand starts: `&` for `&a`. For `a++` the first token
  // is already the operand, so the result is empty.
  const unsigned at = start_of(operand);
  std::string last;
  for (const Token& t : tokens(op)) {
    if (t.start >= at) break;
    last = t.spelling;
  }
  return last;
}

bool assignment_token(const std::string& t) {
  // The whole token must match, so comparisons such as `==` and `<=` do not count as assignments.
  static constexpr std::string_view OPS[] = {
      "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
  return std::find(std::begin(OPS), std::end(OPS), t) != std::end(OPS);
}

// A const member function of the same name in the class of `method` (a const overload).
std::optional<CXCursor> const_overload(CXCursor method) {
  CXCursor cls = clang_getCursorSemanticParent(method);
  // A member of a class template's specialization is declared in the template's definition, which the
  // member's own pattern leads to (the class's pattern may be a forward declaration).
  CXCursor from = clang_getSpecializedCursorTemplate(method);
  CXCursor pattern = is_null(from) ? clang_getCursorDefinition(clang_getSpecializedCursorTemplate(cls))
                                   : clang_getCursorSemanticParent(from);
  const std::string name = spelling(method);
  std::optional<CXCursor> found;
  // Skipping below each visited cursor keeps the search to the direct members of the class, so a
  // const method of a nested class with the same name is not mistaken for an overload.
  auto look = [&](CXCursor in) {
    if (is_null(in)) return;
    visit_descendants(in, [&](CXCursor k) {
      CXCursorKind kk = clang_getCursorKind(k);
      if ((kk == CXCursor_CXXMethod || kk == CXCursor_FunctionTemplate) && clang_CXXMethod_isConst(k) != 0 &&
          spelling(k) == name) {
        found = k;
        return Walk::Stop;
      }
      return Walk::Skip;
    });
  };
  look(cls);
  if (!found) look(pattern);
  return found;
}

// Finds how a function body changes one parameter, following the references bound to it.
class ChangeFinder {
 public:
  explicit ChangeFinder(CXCursor body) : body_(body) {}

  // Works through a growing list, by index because the list is appended to inside the loop. With
  // `auto& r = p; r.clear();` the first round over `p` finds no change but queues `r`, and the
  // second reports that `clear` is called on 'p', since an alias inherits the shown name. The
  // limit of 64 rounds bounds the work; when it is reached, the answer is the same as for no
  // change.
  std::optional<std::string> of(CXCursor decl, const std::string& shown) {
    std::vector<std::pair<CXCursor, std::string>> todo{{decl, shown}};
    for (std::size_t i = 0; i < todo.size() && i < 64; ++i) {
      aliases_.clear();
      if (auto r = uses_of(todo[i].first, todo[i].second)) return r;
      for (auto& a : aliases_) todo.emplace_back(a, todo[i].second);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> uses_of(CXCursor decl, const std::string& shown) {
    // Holds the path from the body down to the cursor being visited, which is what `use_reason`
    // climbs. The recursion is done by `visit` itself, hence the Skip below: letting the walker
    // descend as well would visit nodes twice and without their ancestors on the stack.
    std::vector<CXCursor> stack;
    std::optional<std::string> reason;
    std::function<void(CXCursor)> visit = [&](CXCursor c) {
      stack.push_back(c);
      if (clang_getCursorKind(c) == CXCursor_DeclRefExpr && same(clang_getCursorReferenced(c), decl))
        reason = use_reason(stack, shown);
      if (!reason)
        visit_descendants(c, [&](CXCursor k) {
          visit(k);
          return reason ? Walk::Stop : Walk::Skip;
        });
      stack.pop_back();
    };
    visit(body_);
    return reason;
  }

  // What the expression at the top of `stack` (a use of the parameter) does to it.
  std::optional<std::string> use_reason(const std::vector<CXCursor>& stack, const std::string& shown) {
    // `i` marks the expression that currently stands for the parameter or a part of it, and each
    // turn looks at its parent. Moving up means the parent still denotes the same storage;
    // returning nothing means this use does not count as a change. For `p.count = 1` the climb
    // goes from `p` over the member access to the assignment, which has it on the left.
    std::size_t i = stack.size() - 1;
    while (i > 0) {
      CXCursor n = stack[i];
      CXCursor p = stack[i - 1];
      switch (clang_getCursorKind(p)) {
        case CXCursor_UnexposedExpr:
        case CXCursor_ParenExpr:
          --i;
          continue;
        case CXCursor_ArraySubscriptExpr:  // an element of an array member
          // The parameter may also be the index, as in `table[p]`, which merely reads it.
          if (!same(first_child(p), n)) return std::nullopt;
          --i;
          continue;
        case CXCursor_MemberRefExpr: {
          CXCursor m = clang_getCursorReferenced(p);
          CXCursorKind mk = is_null(m) ? CXCursor_NoDeclFound : clang_getCursorKind(m);
          if (mk == CXCursor_FieldDecl) {  // a member of the parameter is part of it
            --i;
            continue;
          }
          // The member access must itself sit under a call, so the stack needs two more entries
          // above the current one: the access at `i - 1` and the call at `i - 2`.
          if ((mk == CXCursor_CXXMethod || mk == CXCursor_ConversionFunction) && i >= 2 &&
              clang_getCursorKind(stack[i - 2]) == CXCursor_CallExpr) {
            // The call itself is judged first, then what it returns. `v.at(0) = 1` on a vector
            // passes this test because `at` has a const overload, but its `int&` result is
            // followed up to the assignment, which is reported.
            std::optional<std::string> r = member_call(m, shown);
            if (r) return r;
            if (!non_const_lvalue_ref(clang_getCursorResultType(m)))
              return mutable_handle(m, stack, i - 2, shown);
            i -= 2;  // the result refers into the parameter: follow it
            continue;
          }
          return std::nullopt;
        }
        case CXCursor_CallExpr: {
          CXCursor f = clang_getCursorReferenced(p);
          if (is_null(f)) return std::nullopt;
          int k = argument_index(p, n);
          if (k < 0) return std::nullopt;
          // An overloaded operator written in operator form lists its object as argument 0, while
          // the method's own parameters leave it out. `v[0]` thus has two arguments against one
          // parameter; the extra one tells this form from an ordinary call.
          const bool member_operator = clang_getCursorKind(f) == CXCursor_CXXMethod &&
                                       spelling(f).rfind("operator", 0) == 0 &&
                                       clang_Cursor_getNumArguments(p) == clang_Cursor_getNumArguments(f) + 1;
          if (member_operator && k == 0) {
            if (auto r = member_call(f, shown)) return r;
            if (!non_const_lvalue_ref(clang_getCursorResultType(f)))
              return mutable_handle(f, stack, i - 1, shown);
            --i;
            continue;
          }
          // Shifts past the object, so argument 1 of `a += b` is checked against parameter 0 of a
          // member `operator+=`.
          const int pos = member_operator ? k - 1 : k;
          CXType ft = clang_getCursorType(f);
          // Arguments beyond the declared parameters, as in a variadic call, have no parameter
          // type to check and fall through as reads.
          if (pos < clang_getNumArgTypes(ft) &&
              non_const_lvalue_ref(clang_getArgType(ft, static_cast<unsigned>(pos))))
            return "passes '" + shown + "' on by non-const reference to '" + spelling(f) + "'";
          return std::nullopt;
        }
        case CXCursor_BinaryOperator:
        case CXCursor_CompoundAssignOperator:
          // Being the first child means standing on the left: `p = x` is a change, `x = p` is not.
          if (same(first_child(p), n) && assignment_token(operator_after(p, n)))
            return "assigns to '" + shown + "'";
          return std::nullopt;
        case CXCursor_UnaryOperator: {
          // Both sides are read because increments may be prefix or postfix; other unary
          // operators, such as `-p` or `!p`, count as reads.
          std::string before = operator_before(p, n);
          std::string after = operator_after(p, n);
          if (before == "++" || before == "--" || after == "++" || after == "--")
            return "increments or decrements '" + shown + "'";
          if (before == "&") return "takes the address of '" + shown + "'";
          return std::nullopt;
        }
        case CXCursor_VarDecl:
          // A reference bound to the parameter (or a part of it) changes it when it is changed.
          if (clang_getCanonicalType(clang_getCursorType(p)).kind == CXType_LValueReference &&
              non_const_lvalue_ref(clang_getCursorType(p)))
            aliases_.push_back(p);
          // Binding changes nothing by itself, so the climb ends here and `of` searches the uses
          // of the new name in a later round. Copies and pointers are not queued.
          return std::nullopt;
        // In `for (auto& x : p)` the loop variable refers to elements of `p`, so it is queued as
        // an alias; `auto x` and `const auto& x` are not.
        case CXCursor_CXXForRangeStmt: {
          CXCursor var = first_child(p);
          if (!is_null(var) && clang_getCursorKind(var) == CXCursor_VarDecl &&
              non_const_lvalue_ref(clang_getCursorType(var)) && !same(var, n))
            aliases_.push_back(var);
          return std::nullopt;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A non-const member call on the parameter without a const overload to fall back on.
  static std::optional<std::string> member_call(CXCursor method, const std::string& shown) {
    // Const and static members need no mutable object. With a const overload the same call would
    // still compile on a const reference, so it is no reason either.
    if (clang_CXXMethod_isConst(method) != 0 || clang_CXXMethod_isStatic(method) != 0) return std::nullopt;
    if (const_overload(method)) return std::nullopt;
    std::string name = spelling(method);
    // Character 8 is the one right after "operator": `operator[]` is worded as applied, while a
    // conversion such as `operator bool` has a space there and is worded as a member call.
    if (name.rfind("operator", 0) == 0 && name.size() > 8 && name[8] != ' ')
      return "applies the non-const '" + name + "' to '" + shown + "'";
    return "calls the non-const member '" + name + "' on '" + shown + "'";
  }

  // The result of a non-const member with a const overload (begin(), data()) handed to an algorithm that
  // writes through it.
  static std::optional<std::string> mutable_handle(CXCursor method, const std::vector<CXCursor>& stack,
                                                   std::size_t call, const std::string& shown) {
    // Steps out of casts and parentheses around the member call to reach the call that receives
    // its result. For `std::sort(v.begin(), v.end())` that is `sort`, matched by its unqualified
    // name, and the text names `v.begin()`.
    std::size_t i = call;
    while (i > 0 && (clang_getCursorKind(stack[i - 1]) == CXCursor_UnexposedExpr ||
                     clang_getCursorKind(stack[i - 1]) == CXCursor_ParenExpr))
      --i;
    if (i == 0 || clang_getCursorKind(stack[i - 1]) != CXCursor_CallExpr) return std::nullopt;
    CXCursor f = clang_getCursorReferenced(stack[i - 1]);
    if (is_null(f)) return std::nullopt;
    const std::string name = spelling(f);
    if (std::find(std::begin(MUTATING_ALGORITHMS), std::end(MUTATING_ALGORITHMS), name) ==
        std::end(MUTATING_ALGORITHMS))
      return std::nullopt;
    return "passes '" + shown + "." + spelling(method) + "()' to '" + name + "', which writes through it";
  }

  // The position of `arg` among the arguments of the call `call`; -1 when it is none of them.
  static int argument_index(CXCursor call, CXCursor arg) {
    // Equal extents count as a match too, since the argument libclang reports and the node on the
    // stack can be different cursors over the same text. The callee expression matches no argument
    // and yields -1.
    int n = clang_Cursor_getNumArguments(call);
    for (int k = 0; k < n; ++k) {
      CXCursor a = clang_Cursor_getArgument(call, static_cast<unsigned>(k));
      if (same(a, arg) || (start_of(a) == start_of(arg) && end_of(a) == end_of(arg))) return k;
    }
    return -1;
  }

  CXCursor body_;
  // Filled by `use_reason` during one round and moved to the work list by `of`, which clears it
  // before the next so that no alias is queued again from an earlier round.
  std::vector<CXCursor> aliases_;
};

}  // namespace

std::optional<std::string> param_change_reason(const std::string& source, const std::string& func,
                                               const std::string& param, const ParseFlags& flags) {
  return detail::read_function(source, func, flags, std::optional<std::string>(),
                               [&](CXCursor fn, const FunctionList&) -> std::optional<std::string> {
                                 CXCursor parm = clang_getNullCursor();
                                 CXCursor body = clang_getNullCursor();
                                 for (CXCursor k : children(fn)) {
                                   if (clang_getCursorKind(k) == CXCursor_ParmDecl && spelling(k) == param)
                                     parm = k;
                                   if (clang_getCursorKind(k) == CXCursor_CompoundStmt) body = k;
                                 }
                                 // An unknown parameter name comes back as a reason, so that a
                                 // caller does not take it for a parameter that is merely read.
                                 if (is_null(parm)) return "has no parameter '" + param + "'";
                                 if (is_null(body)) return std::nullopt;
                                 return ChangeFinder(body).of(parm, param);
                               });
}

}  // namespace quorvane::adapters::cpp::analysis
