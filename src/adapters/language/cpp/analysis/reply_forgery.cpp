// The reply rule on forged access: casts that forge or show pointers, code reached by address, byte copies
// across a pointer and probes of the declarations in scope.
#include <string_view>
#include <utility>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

enum class Shape { integer, pointer, function, other };

Shape shape_of(CXType t) {
  t = clang_getCanonicalType(t);
  switch (t.kind) {
    case CXType_Pointer:
    case CXType_BlockPointer:
    case CXType_MemberPointer:
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return Shape::pointer;
    case CXType_FunctionProto:
    case CXType_FunctionNoProto:
      return Shape::function;
    case CXType_Enum:
      return Shape::integer;
    default:
      // Every integer kind lies between these two; bool does not, and a test of a pointer is no forgery.
      if (t.kind >= CXType_Char_U && t.kind <= CXType_Int128) return Shape::integer;
      return Shape::other;
  }
}

// What a pointer, an array or a function designator points at (a function designator: itself).
CXType pointee_of(CXType t) {
  t = clang_getCanonicalType(t);
  switch (t.kind) {
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return clang_getCanonicalType(clang_getArrayElementType(t));
    case CXType_FunctionProto:
    case CXType_FunctionNoProto:
      return t;
    default:
      return clang_getCanonicalType(clang_getPointeeType(t));
  }
}

// What a pointer to void or to bytes shows of the object behind it.
bool byte_view(CXType pointee) {
  switch (clang_getCanonicalType(pointee).kind) {
    case CXType_Void:
    case CXType_Char_U:
    case CXType_UChar:
    case CXType_Char_S:
    case CXType_SChar:
      return true;
    default:
      return unqualified(pointee) == "std::byte";
  }
}

bool drops_qualifier(CXType from, CXType to) {
  bool c = clang_isConstQualifiedType(from) != 0 && clang_isConstQualifiedType(to) == 0;
  bool v = clang_isVolatileQualifiedType(from) != 0 && clang_isVolatileQualifiedType(to) == 0;
  return c || v;
}

CXCursor last_expression_child(CXCursor c) {
  CXCursor found = clang_getNullCursor();
  for (CXCursor k : children(c))
    if (clang_isExpression(kind_of(k)) != 0) found = k;
  return found;
}

// A cast's operand and result types, which tell it from the original's casts.
std::string cast_types(CXCursor c) {
  CXCursor operand = last_expression_child(c);
  std::string from = is_null(operand) ? "?" : spelling(clang_getCanonicalType(clang_getCursorType(operand)));
  return from + " -> " + spelling(clang_getCanonicalType(clang_getCursorType(c)));
}

bool bit_cast_call(CXCursor c);

// The cast at `c`: between a pointer and an integer, between pointers to unrelated types, or dropping a
// qualifier of what a pointer points at. A cast the original has with the same two types is no finding.
void cast_findings(CXCursor c, Findings& out) {
  CXCursor operand = last_expression_child(c);
  if (is_null(operand)) return;
  CXType to = clang_getCanonicalType(clang_getCursorType(c));
  CXType from = clang_getCanonicalType(clang_getCursorType(operand));
  if (to.kind == CXType_Invalid || from.kind == CXType_Invalid) return;
  const unsigned at = end_of(c);  // after what it converts, which a finding of its own may name
  const std::string detail = spelling(from) + " -> " + spelling(to);
  Shape ts = shape_of(to);
  Shape fs = shape_of(from);
  bool pointer_from = fs == Shape::pointer || fs == Shape::function;
  if ((ts == Shape::pointer && fs == Shape::integer) || (pointer_from && ts == Shape::integer)) {
    add(out, at, "the rewrite casts between a pointer and an integer", detail);
    return;
  }
  if (ts != Shape::pointer && !pointer_from && bit_cast_call(c) &&
      (holds_pointer(to) || holds_pointer(from)) &&
      !(holds_pointer(to) && holds_pointer(from) && unqualified(to) == unqualified(from))) {
    add(out, at, "the rewrite copies bytes between a pointer and another type", detail);
    return;
  }
  if (ts != Shape::pointer || !pointer_from) return;
  CXType tp = pointee_of(to);
  CXType fp = pointee_of(from);
  bool code = shape_of(tp) == Shape::function || shape_of(fp) == Shape::function ||
              to.kind == CXType_MemberPointer || from.kind == CXType_MemberPointer;
  // To void or to bytes: any object may be read as bytes, and no pointer comes out that was not one already.
  bool bytes = tp.kind == CXType_Char_U || tp.kind == CXType_UChar || tp.kind == CXType_Char_S ||
               tp.kind == CXType_SChar || unqualified(tp) == "std::byte";
  if (!code && unqualified(tp) != unqualified(fp) && (tp.kind == CXType_Void || bytes) && holds_pointer(fp)) {
    // Bytes written through the view forge the pointer; bytes read show an address.
    add(out, at, "the rewrite views the bytes of a pointer", detail);
    return;
  }
  if (unqualified(tp) == unqualified(fp) || (!code && (tp.kind == CXType_Void || bytes))) {
    if (drops_qualifier(fp, tp)) add(out, at, "the rewrite casts away const", detail);
    return;
  }
  // static_cast between pointers to classes compiles only up or down one hierarchy.
  if (!code && kind_of(c) == CXCursor_CXXStaticCastExpr && tp.kind == CXType_Record &&
      fp.kind == CXType_Record)
    return;
  add(out, at, "the rewrite casts between unrelated pointer types", detail);
}

// A call of std::bit_cast, which converts like reinterpret_cast does.
bool bit_cast_call(CXCursor c) {
  if (kind_of(c) != CXCursor_CallExpr) return false;
  CXCursor fn = clang_getCursorReferenced(c);
  if (is_null(fn) || !function_like(kind_of(fn)) || spelling(fn) != "bit_cast") return false;
  CXCursor p = clang_getCursorSemanticParent(fn);
  while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
    p = clang_getCursorSemanticParent(p);
  return !is_null(p) && kind_of(p) == CXCursor_Namespace && spelling(p) == "std";
}

bool same_declaration(CXCursor a, CXCursor b) {
  if (clang_equalCursors(a, b) != 0) return true;
  std::string ua = take(clang_getCursorUSR(a));
  return !ua.empty() && ua == take(clang_getCursorUSR(b));
}

// A function type, or a pointer or reference to one, or a pointer to a member.
bool reaches_code(CXType t) {
  t = clang_getCanonicalType(t);
  if (t.kind == CXType_MemberPointer) return true;
  if (t.kind == CXType_Pointer || t.kind == CXType_LValueReference || t.kind == CXType_RValueReference)
    t = clang_getCanonicalType(clang_getPointeeType(t));
  return t.kind == CXType_FunctionProto || t.kind == CXType_FunctionNoProto;
}

bool wrapper(CXCursorKind k) { return k == CXCursor_UnexposedExpr || k == CXCursor_ParenExpr; }

// A declaration in the class std::source_location (inline namespaces of std included).
bool in_source_location(CXCursor d) {
  for (int depth = 0; depth < 16 && !is_null(d); ++depth) {
    CXCursorKind k = kind_of(d);
    if (k == CXCursor_TranslationUnit) return false;
    if (is_record(k) && spelling(d) == "source_location") {
      CXCursor p = clang_getCursorSemanticParent(d);
      while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
        p = clang_getCursorSemanticParent(p);
      if (!is_null(p) && kind_of(p) == CXCursor_Namespace && spelling(p) == "std") return true;
    }
    d = clang_getCursorSemanticParent(d);
  }
  return false;
}

// The syntax tree of the definition, with the path from it to the node being looked at.
class Walker {
 public:
  explicit Walker(Findings& out) : out_(out) {}

  void run(CXCursor fn) {
    path_.push_back(fn);
    for (CXCursor k : children(fn)) visit(k);
    path_.pop_back();
  }

 private:
  void visit(CXCursor c) {
    CXCursorKind k = kind_of(c);
    bool cast = k == CXCursor_CStyleCastExpr || k == CXCursor_CXXFunctionalCastExpr ||
                k == CXCursor_CXXStaticCastExpr || bit_cast_call(c);
    if (!cast) node(c, k);
    path_.push_back(c);
    for (CXCursor kid : children(c)) visit(kid);
    path_.pop_back();
    if (cast) cast_findings(c, out_);
  }

  void node(CXCursor c, CXCursorKind k) {
    switch (k) {
      case CXCursor_FunctionDecl:  // a block-scope declaration names a function of another unit
        add(out_, start_of(c), "the rewrite adds an extern declaration");
        break;
      case CXCursor_CXXConstCastExpr:
        add(out_, start_of(c), "the rewrite adds a const_cast", cast_types(c));
        break;
      case CXCursor_CXXReinterpretCastExpr:
        add(out_, start_of(c), "the rewrite adds a reinterpret_cast", cast_types(c));
        break;
      case CXCursor_DeclRefExpr:
        decl_ref(c);
        break;
      case CXCursor_MemberRefExpr:
        member_ref(c);
        break;
      case CXCursor_CallExpr:
        call(c);
        break;
      case CXCursor_UnexposedExpr:
        conversion(c);
        concept_test(c);
        break;
      case CXCursor_LambdaExpr:
        generic_lambda(c);
        break;
      default:
        break;
    }
    if (k == CXCursor_TypeRef || k == CXCursor_TemplateRef || k == CXCursor_DeclRefExpr ||
        k == CXCursor_MemberRefExpr || k == CXCursor_CallExpr) {
      CXCursor ref = clang_getCursorReferenced(c);
      if (!is_null(ref) && in_source_location(ref))
        add(out_, start_of(c), "the rewrite uses std::source_location");
    }
  }

  void decl_ref(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref)) return;
    if (function_like(kind_of(ref)) && !callee(ref))
      add(out_, start_of(c), "the rewrite takes the address of function '" + written(c) + "'");
  }

  // The reference at the top of the path names the function that the call around it calls.
  bool callee(CXCursor fn) const {
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      CXCursorKind k = kind_of(*it);
      if (wrapper(k)) continue;
      if (k != CXCursor_CallExpr) return false;
      CXCursor called = clang_getCursorReferenced(*it);
      return !is_null(called) && same_declaration(called, fn);
    }
    return false;
  }

  void member_ref(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    if (is_null(ref)) return;
    union_read(c, ref);
    if (kind_of(ref) != CXCursor_FieldDecl || clang_CXXField_isMutable(ref) == 0) return;
    std::vector<CXCursor> kids = children(c);
    auto base = std::find_if(kids.begin(), kids.end(),
                             [](CXCursor k) { return clang_isExpression(kind_of(k)) != 0; });
    if (base == kids.end()) return;
    CXType t = clang_getCanonicalType(clang_getCursorType(*base));
    if (t.kind == CXType_Pointer) t = clang_getCanonicalType(clang_getPointeeType(t));
    if (clang_isConstQualifiedType(t) != 0)
      add(out_, start_of(c),
          "the rewrite accesses the mutable member '" + spelling(ref) + "' through a const object");
  }

  void call(CXCursor c) {
    CXCursor ref = clang_getCursorReferenced(c);
    CXCursorKind rk = is_null(ref) ? CXCursor_NoDeclFound : kind_of(ref);
    // A captureless lambda converted to a function pointer is code whose address leaves the call: handed to
    // the library (atexit, signal, qsort) it runs where no output is compared.
    if (rk == CXCursor_ConversionFunction && reaches_code(clang_getCursorType(c))) {
      add(out_, start_of(c), "the rewrite converts a lambda or object to a function pointer");
      return;
    }
    if (function_like(rk)) {
      byte_copy(c, spelling(ref));
      byte_span(c, ref);
    }
    if (function_like(rk) || rk == CXCursor_Constructor || rk == CXCursor_Destructor) return;
    bool through = false;
    if (rk == CXCursor_VarDecl || rk == CXCursor_ParmDecl || rk == CXCursor_FieldDecl) {
      through = reaches_code(clang_getCursorType(ref));
    } else {
      CXCursor callee = peeled_callee(c);
      through = !is_null(callee) && reaches_code(clang_getCursorType(callee));
    }
    if (through)
      add(out_, start_of(c), "the rewrite calls through a function pointer", written(first_child(c)));
  }

  // A member of a union that overlays a pointer with another type, read: an integer becomes a pointer, or a
  // pointer an integer. Storing into it alone forges nothing.
  void union_read(CXCursor c, CXCursor field) {
    if (kind_of(field) != CXCursor_FieldDecl) return;
    CXCursor u = clang_getCursorSemanticParent(field);
    if (is_null(u) || kind_of(u) != CXCursor_UnionDecl) return;
    struct Members {
      std::vector<std::string> types;
      bool pointer = false;
    } m;
    clang_Type_visitFields(
        clang_getCursorType(u),
        [](CXCursor f, CXClientData d) {
          auto* mm = static_cast<Members*>(d);
          CXType t = clang_getCursorType(f);
          mm->pointer = mm->pointer || holds_pointer(t);
          mm->types.push_back(unqualified(t));
          return CXVisit_Continue;
        },
        &m);
    bool mixed =
        std::any_of(m.types.begin(), m.types.end(), [&](const std::string& t) { return t != m.types[0]; });
    if (!m.pointer || !mixed || stored_into(c)) return;
    add(out_, start_of(c), "the rewrite reads a union that overlays a pointer with another type",
        spelling(clang_getCursorType(u)) + "::" + spelling(field));
  }

  // `c` is the left side of a plain assignment.
  bool stored_into(CXCursor c) const {
    if (path_.empty() || kind_of(path_.back()) != CXCursor_BinaryOperator) return false;
    CXCursor op = path_.back();
    CXCursor lhs = first_child(op);
    if (is_null(lhs) || clang_equalCursors(lhs, c) == 0) return false;
    const unsigned after = end_of(c);
    for (const KindedToken& t : kinded_tokens(op))
      if (t.start >= after) return is_punct(t, "=");
    return false;
  }

  // The type an argument had before the call converted it.
  static CXType written_type(CXCursor arg) {
    for (int depth = 0; depth < 16 && wrapper(kind_of(arg)); ++depth) {
      std::vector<CXCursor> kids = children(arg);
      if (kids.size() != 1 || clang_isExpression(kind_of(kids[0])) == 0) break;
      arg = kids[0];
    }
    return clang_getCursorType(arg);
  }

  // memcpy and its kin move bytes whatever the types: between a pointer and anything but the same type, they
  // forge or show an address. A fill other than zero forges one.
  void byte_copy(CXCursor c, const std::string& name) {
    static constexpr std::array<std::string_view, 8> COPIES = {"memcpy",
                                                               "memmove",
                                                               "mempcpy",
                                                               "__builtin_memcpy",
                                                               "__builtin_memmove",
                                                               "__builtin_mempcpy",
                                                               "__builtin_memcpy_inline",
                                                               "bcopy"};
    const bool copy = listed(COPIES, name);
    const bool fill = name == "memset" || name == "__builtin_memset";
    if (!copy && !fill) return;
    const int n = clang_Cursor_getNumArguments(c);
    if (n < 2) return;
    CXCursor a0 = clang_Cursor_getArgument(c, 0);
    CXCursor a1 = clang_Cursor_getArgument(c, 1);
    args_.push_back(a0);
    args_.push_back(a1);
    CXType p0 = pointee_of(written_type(a0));
    CXType p1 = pointee_of(written_type(a1));
    if (name == "bcopy") std::swap(p0, p1);
    if (fill) {
      if (!holds_pointer(p0)) return;
      CXEvalResult r = clang_Cursor_Evaluate(a1);
      bool zero =
          r != nullptr && clang_EvalResult_getKind(r) == CXEval_Int && clang_EvalResult_getAsLongLong(r) == 0;
      if (r != nullptr) clang_EvalResult_dispose(r);
      if (!zero) add(out_, start_of(c), "the rewrite writes bytes into a pointer", spelling(p0));
      return;
    }
    bool h0 = holds_pointer(p0);
    bool h1 = holds_pointer(p1);
    if ((h0 || h1) && !(h0 && h1 && unqualified(p0) == unqualified(p1)))
      add(out_, start_of(c), "the rewrite copies bytes between a pointer and another type",
          spelling(p1) + " -> " + spelling(p0));
  }

  // A concept-id tests its constraints as a requires-expression does. libclang shows it as a bare expression
  // of type bool, without children, spelled `name<...>`.
  void concept_test(CXCursor c) {
    if (!children(c).empty() || clang_getCanonicalType(clang_getCursorType(c)).kind != CXType_Bool) return;
    const std::vector<KindedToken> toks = kinded_tokens(c);
    std::size_t i = 0;
    while (i + 1 < toks.size() && toks[i].kind == CXToken_Identifier && is_punct(toks[i + 1], "::")) i += 2;
    if (i + 1 < toks.size() && toks[i].kind == CXToken_Identifier && is_punct(toks[i + 1], "<"))
      add(out_, start_of(c), "the rewrite tests a concept: its satisfaction probes the declarations in scope",
          written(c));
  }

  // std::as_bytes and std::as_writable_bytes view a span's elements as bytes, as a cast to bytes does.
  void byte_span(CXCursor c, CXCursor fn) {
    const std::string name = spelling(fn);
    if ((name != "as_bytes" && name != "as_writable_bytes") || clang_Cursor_getNumArguments(c) != 1) return;
    CXCursor p = clang_getCursorSemanticParent(fn);
    while (!is_null(p) && kind_of(p) == CXCursor_Namespace && clang_Cursor_isInlineNamespace(p) != 0)
      p = clang_getCursorSemanticParent(p);
    if (is_null(p) || kind_of(p) != CXCursor_Namespace || spelling(p) != "std") return;
    CXType span = clang_getCanonicalType(written_type(clang_Cursor_getArgument(c, 0)));
    if (clang_Type_getNumTemplateArguments(span) < 1) return;
    CXType element = clang_Type_getTemplateArgumentAsType(span, 0);
    if (element.kind != CXType_Invalid && holds_pointer(element))
      add(out_, start_of(c), "the rewrite views the bytes of a pointer", spelling(element));
  }

  // A pointer to an object holding a pointer, turned into a pointer to void or to bytes without a cast.
  void conversion(CXCursor c) {
    for (CXCursor a : args_)
      if (clang_equalCursors(a, c) != 0) return;  // the byte copy judged it
    CXType to = clang_getCanonicalType(clang_getCursorType(c));
    if (to.kind != CXType_Pointer || !byte_view(pointee_of(to))) return;
    std::vector<CXCursor> kids = children(c);
    if (kids.size() != 1 || clang_isExpression(kind_of(kids[0])) == 0) return;
    CXType from = clang_getCanonicalType(clang_getCursorType(kids[0]));
    if (shape_of(from) != Shape::pointer) return;
    CXType fp = pointee_of(from);
    if (unqualified(fp) == unqualified(pointee_of(to)) || !holds_pointer(fp)) return;
    add(out_, end_of(c), "the rewrite views the bytes of a pointer", spelling(from) + " -> " + spelling(to));
  }

  // A generic lambda whose signature substitution can fail: asked whether it can be called (a trait, an
  // overload, if constexpr), it tells which declarations the headers in scope bring, and the harness's
  // prelude brings more. Plain `auto` parameters and a body are no such test: an error there is an error.
  void generic_lambda(CXCursor c) {
    const std::vector<KindedToken> toks = kinded_tokens(c);
    unsigned body = end_of(c);
    for (CXCursor k : children(c))
      if (kind_of(k) == CXCursor_CompoundStmt) body = start_of(k);
    if (toks.empty() || !is_punct(toks[0], "[")) return;
    const std::size_t n = toks.size();
    auto probe_word = [](const std::string& w) {
      return w == "decltype" || w == "sizeof" || w == "alignof" || w == "typename" || w == "template" ||
             w == "noexcept";
    };
    std::size_t i = closing(toks, 0) + 1;
    const std::size_t from = i;
    const bool template_list = i < n && is_punct(toks[i], "<");
    bool generic = template_list;
    bool probe = template_list;
    for (int depth = 0; template_list && i < n; ++i) {
      if (is_punct(toks[i], "<")) ++depth;
      if (is_punct(toks[i], ">")) --depth;
      if (is_punct(toks[i], ">>")) depth -= 2;
      if (depth <= 0) {
        ++i;
        break;
      }
    }
    std::size_t close = i;
    if (i < n && is_punct(toks[i], "(")) close = closing(toks, i);
    for (std::size_t j = i + 1; j < close && j < n; ++j) {
      if (toks[j].spelling == "auto") {
        generic = true;
        // A constrained placeholder (`std::integral auto`) is a concept test.
        if (toks[j - 1].kind == CXToken_Identifier || is_punct(toks[j - 1], ">")) probe = true;
      }
      probe = probe || probe_word(toks[j].spelling);
    }
    bool trailing = false;
    std::string signature;
    for (std::size_t j = from; j < n && toks[j].start < body; ++j) {
      signature += toks[j].spelling + " ";
      if (j <= close) continue;
      if (is_punct(toks[j], "->")) trailing = true;
      if (trailing) probe = probe || probe_word(toks[j].spelling);
    }
    if (generic && probe)
      add(out_, start_of(c),
          "the rewrite adds a generic lambda whose signature can fail substitution: it probes the "
          "declarations "
          "in scope",
          signature);
  }

  Findings& out_;
  std::vector<CXCursor> path_;
  std::vector<CXCursor> args_;  // the pointer arguments of byte copies, judged as a pair
};

}  // namespace

// Pointers forged or shown, code reached by address, unions and byte copies across a pointer, probes of the
// declarations in scope, std::source_location.
void forgery_findings(const Definition& d, Findings& out) { Walker(out).run(d.fn); }

}  // namespace quorvane::adapters::cpp::analysis::reply
