/*
 * Tells which decisions of a rewritten source were already in the original, by comparing them as
 * text forms that do not depend on the names of parameters and, where their initializers can be
 * read, of locals. decision_forms parses one text and runs a Collector over its function
 * definitions; the Collector picks conditions, comparisons and calls, and its FormWriter writes
 * the form of each. KeptDecisions does this for both texts once, at the first question, then finds
 * the rewrite's decisions at the asked position and looks their forms up among the original's.
 */
#include "adapters/language/cpp/analysis/decision_forms.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// Operators whose own node counts as a decision; "!" is handled beside them in Collector::run.
// Tokens arrive through kinded_tokens, so "and" or "not_eq" already reads "&&" or "!=" and needs
// no entry in these tables.
constexpr std::array<std::string_view, 9> DECIDING = {"==", "!=", "<", ">", "<=", ">=", "<=>", "&&", "||"};
// Holds the compound assignments too, because operator_of reads those nodes as binary ones.
constexpr std::array<std::string_view, 33> BINARY = {
    "*",  "/", "%",  "+",  "-",  "<<", ">>", "<",   ">",   "<=", ">=", "==", "!=", "&",   "^",   "|", "&&",
    "||", "=", "*=", "/=", "%=", "+=", "-=", "<<=", ">>=", "&=", "^=", "|=", ",",  "<=>", "->*", ".*"};
constexpr std::array<std::string_view, 8> UNARY = {"!", "-", "+", "~", "*", "&", "++", "--"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view t) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

// Deeper than any condition a person writes: past it a form is not read.
constexpr int MAX_DEPTH = 256;

struct Place {
  unsigned line = 0, col = 0, offset = 0;
};

Place expansion(CXSourceLocation loc) {
  Place p;
  clang_getExpansionLocation(loc, nullptr, &p.line, &p.col, &p.offset);
  return p;
}

// A token written in a macro's body is spelled at one offset and expanded at another; outside
// macros the two agree.
bool from_macro(CXCursor c) {
  const CXSourceLocation loc = clang_getCursorLocation(c);
  unsigned spelled = 0, expanded = 0;
  clang_getSpellingLocation(loc, nullptr, nullptr, nullptr, &spelled);
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &expanded);
  return spelled != expanded;
}

// Peels parentheses and the nodes libclang leaves unexposed (implicit conversions among them), so
// that "((a < b))" and "a < b" get one form and one range. A node with several children or none
// stops the descent, since there is no single expression to go on with.
CXCursor through_implicit(CXCursor c) {
  for (int depth = 0; depth < MAX_DEPTH; ++depth) {
    const CXCursorKind k = clang_getCursorKind(c);
    if (k != CXCursor_ParenExpr && k != CXCursor_UnexposedExpr) return c;
    const std::vector<CXCursor> kids = children(c);
    if (kids.size() != 1) return c;
    c = kids.front();
  }
  return c;
}

// The operator token of a unary or binary expression, found outside its operands, and its offset; for a
// unary one also whether it comes after the operand.
struct OperatorToken {
  std::string spelling;
  unsigned offset = 0;
  bool postfix = false;
};

// libclang's cursor gives the operands but not the operator here, so it is found by offset. In "a
// <= b" starting at offset 10 the first operand ends at 11, and the first token from there on is
// "<=" at 12. In "a EQ b", with EQ a macro, that token is "EQ", which is not in BINARY, so the
// result is none rather than a guess.
std::optional<OperatorToken> operator_of(CXCursor op, bool binary) {
  const std::vector<CXCursor> kids = children(op);
  if (kids.empty()) return std::nullopt;
  const std::vector<KindedToken> toks = kinded_tokens(op);
  const CXSourceRange first = clang_getCursorExtent(kids.front());
  const unsigned first_begin = expansion(clang_getRangeStart(first)).offset;
  const unsigned first_end = expansion(clang_getRangeEnd(first)).offset;
  if (binary) {
    for (const KindedToken& t : toks)
      if (t.start >= first_end) {
        if (!among(BINARY, t.spelling)) return std::nullopt;
        return OperatorToken{t.spelling, t.start, false};
      }
    return std::nullopt;
  }
  // A prefix operator starts before its operand, as in "!x"; a postfix one starts at or after the
  // operand's end, as in "x++".
  if (!toks.empty() && toks.front().start < first_begin && among(UNARY, toks.front().spelling))
    return OperatorToken{toks.front().spelling, toks.front().start, false};
  if (!toks.empty() && toks.back().start >= first_end && among(UNARY, toks.back().spelling))
    return OperatorToken{toks.back().spelling, toks.back().start, true};
  return std::nullopt;
}

// The USR tells overloads and same-named members of different classes apart, which the bare name
// does not.
std::string usr_or_name(CXCursor c) {
  std::string usr = take(clang_getCursorUSR(c));
  return usr.empty() ? spelling(c) : usr;
}

std::string canonical_type(CXType t) { return spelling(clang_getCanonicalType(t)); }

// The constant an expression folds to, as the compiler evaluates it; none when it is not one.
std::optional<std::string> constant_of(CXCursor c) {
  CXEvalResult r = clang_Cursor_Evaluate(c);
  if (r == nullptr) return std::nullopt;
  std::optional<std::string> out;
  switch (clang_EvalResult_getKind(r)) {
    // The tag keeps kinds apart: 3 gives "#i3" and 3u gives "#u3", so a change of signedness
    // changes the form.
    case CXEval_Int:
      out = clang_EvalResult_isUnsignedInt(r) != 0 ? "#u" + std::to_string(clang_EvalResult_getAsUnsigned(r))
                                                   : "#i" + std::to_string(clang_EvalResult_getAsLongLong(r));
      break;
    case CXEval_Float: {
      char buf[64];
      // Hexadecimal floating point writes the value exactly, so two different doubles never round
      // to the same text.
      std::snprintf(buf, sizeof buf, "#f%a", clang_EvalResult_getAsDouble(r));
      out = buf;
      break;
    }
    case CXEval_StrLiteral:
      out = "#s\"" + std::string(clang_EvalResult_getAsStr(r)) + "\"";
      break;
    default:
      break;
  }
  // The result belongs to the caller, so every kind, the unhandled ones included, must leave the
  // switch by way of this call.
  clang_EvalResult_dispose(r);
  return out;
}

bool is_function(CXCursorKind k) {
  return k == CXCursor_FunctionDecl || k == CXCursor_CXXMethod || k == CXCursor_Constructor ||
         k == CXCursor_Destructor || k == CXCursor_ConversionFunction || k == CXCursor_FunctionTemplate;
}

// The roles of one function's names, and the forms of its expressions.
class FormWriter {
 public:
  explicit FormWriter(CXCursor fn) {
    // Only direct children count, so the parameters of a lambda inside the body do not shift the
    // indexes behind "P0", "P1".
    for (CXCursor k : children(fn))
      if (clang_getCursorKind(k) == CXCursor_ParmDecl) params_.push_back(k);
    visit_descendants(fn, [&](CXCursor k) {
      if (clang_getCursorKind(k) == CXCursor_VarDecl) locals_.push_back(k);
    });
    // A local is known by its type and initializer, and its place among the locals known so: a local the
    // rewrite adds elsewhere moves no other's. An initializer reads only the locals before it.
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < locals_.size(); ++i) {
      // While local i is being identified only the locals before it have an entry in identities_;
      // role checks known_ and writes "Lnext" for any other, which also keeps it from indexing
      // past the end.
      known_ = i;
      std::string key = canonical_type(clang_getCursorType(locals_[i])) + "=";
      CXCursor init = clang_getNullCursor();
      // The last expression child wins, because an array's bound can come before its initializer.
      for (CXCursor k : children(locals_[i]))
        if (clang_isExpression(clang_getCursorKind(k)) != 0) init = k;
      ok_ = true;
      if (clang_Cursor_isNull(init) == 0) key += of(init, 0);
      // An initializer not read makes the local one of its own, which no other source has.
      identities_.push_back(ok_ ? "L" + key + "#" + std::to_string(seen[key]++)
                                : "L?" + usr_or_name(locals_[i]));
    }
    known_ = locals_.size();
  }

  // The form of `c`; none when some part of it is not read (a macro's operator, too deep).
  std::optional<std::string> form(CXCursor c) {
    ok_ = true;
    std::string out = of(c, 0);
    if (!ok_) return std::nullopt;
    return out;
  }

 private:
  // Names a referenced declaration by what survives a rename: a parameter by index, a local by
  // identity, an enumerator by value (so it matches the literal it equals), anything else by its
  // USR.
  std::string role(CXCursor ref) {
    auto index = [&](const std::vector<CXCursor>& in) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < in.size(); ++i)
        if (clang_equalCursors(in[i], ref) != 0) return i;
      return std::nullopt;
    };
    if (clang_getCursorKind(ref) == CXCursor_ParmDecl)
      if (auto i = index(params_)) return "P" + std::to_string(*i);
    if (clang_getCursorKind(ref) == CXCursor_VarDecl)
      if (auto i = index(locals_)) return *i < known_ ? identities_[*i] : "Lnext";
    // A local the walk does not show (a range loop's own iterators) by its name, which the compiler gives.
    if (clang_getCursorKind(ref) == CXCursor_VarDecl &&
        is_function(clang_getCursorKind(clang_getCursorSemanticParent(ref))))
      return "Lx:" + spelling(ref) + ":" + canonical_type(clang_getCursorType(ref));
    if (clang_getCursorKind(ref) == CXCursor_EnumConstantDecl)
      return "#i" + std::to_string(clang_getEnumConstantDeclValue(ref));
    return "@" + usr_or_name(ref);
  }

  std::string list(CXCursor c, int depth) {
    std::string out = "(";
    for (CXCursor k : children(c)) out += of(k, depth + 1) + ",";
    return out + ")";
  }

  // Builds the form bottom up. With n the first parameter, "n > 0" becomes ">(P0,#i0,)": the
  // operator, then each operand followed by a comma. A part that cannot be read clears ok_, and
  // the caller then drops the whole text, so the empty string returned here is never used as a
  // form.
  std::string of(CXCursor c, int depth) {
    if (depth > MAX_DEPTH) {
      ok_ = false;
      return {};
    }
    c = through_implicit(c);
    const CXCursorKind k = clang_getCursorKind(c);
    // Folding comes before the switch, so "1 + 2" and "3" both give "#i3", and an operator inside
    // a constant need not be found. A plain name is left out and goes to role, so a const variable
    // keeps its identity instead of turning into its value.
    if (clang_isExpression(k) != 0 && k != CXCursor_DeclRefExpr)
      if (auto v = constant_of(c)) return *v;
    switch (k) {
      case CXCursor_DeclRefExpr: {
        const CXCursor ref = clang_getCursorReferenced(c);
        if (clang_Cursor_isNull(ref) != 0) break;
        return role(ref);
      }
      case CXCursor_MemberRefExpr: {
        const CXCursor ref = clang_getCursorReferenced(c);
        return "." + (clang_Cursor_isNull(ref) != 0 ? spelling(c) : usr_or_name(ref)) + list(c, depth);
      }
      case CXCursor_CallExpr: {
        const CXCursor ref = clang_getCursorReferenced(c);
        return "call" + (clang_Cursor_isNull(ref) != 0 ? spelling(c) : usr_or_name(ref)) + list(c, depth);
      }
      case CXCursor_BinaryOperator:
      case CXCursor_CompoundAssignOperator:
      case CXCursor_UnaryOperator: {
        const auto op = operator_of(c, k != CXCursor_UnaryOperator);
        if (!op) {
          ok_ = false;
          return {};
        }
        return (op->postfix ? "post" : "") + op->spelling + list(c, depth);
      }
      case CXCursor_CStyleCastExpr:
      case CXCursor_CXXStaticCastExpr:
      case CXCursor_CXXFunctionalCastExpr:
      case CXCursor_CXXReinterpretCastExpr:
      case CXCursor_CXXConstCastExpr:
        return "cast<" + canonical_type(clang_getCursorType(c)) + ">" + list(c, depth);
      default:
        break;
    }
    // Other nodes are told apart by libclang's kind number and their children; only a leaf falls
    // back on its tokens, since nothing else would distinguish it.
    const std::vector<CXCursor> kids = children(c);
    if (!kids.empty()) return "k" + std::to_string(static_cast<int>(k)) + list(c, depth);
    std::string text = "k" + std::to_string(static_cast<int>(k)) + "[";
    for (const std::string& t : token_spellings(c)) text += t + " ";
    return text + "]";
  }

  std::vector<CXCursor> params_, locals_;
  std::vector<std::string> identities_;  // of each local, in declaration order
  std::size_t known_ = 0;                // the locals whose identity is known
  // Cleared by of and never set again there; each top-level use must set it to true first and test
  // it afterwards.
  bool ok_ = true;
};

// The decisions among the nodes of one function body.
class Collector {
 public:
  Collector(CXCursor fn, const std::vector<unsigned>& line_starts, std::vector<DecisionForm>& out)
      : writer_(fn), starts_(line_starts), out_(out) {}

  // The same node may be added more than once: the "&&" of "if (a && b)" comes from the if and
  // again from the operator. That does no harm, as equal forms give equal answers.
  void run(CXCursor fn) {
    visit_descendants(fn, [&](CXCursor c) {
      const CXCursorKind k = clang_getCursorKind(c);
      const std::vector<CXCursor> kids = children(c);
      std::vector<CXCursor> exprs;
      for (CXCursor e : kids)
        if (clang_isExpression(clang_getCursorKind(e)) != 0) exprs.push_back(e);
      switch (k) {
        case CXCursor_IfStmt:
        case CXCursor_WhileStmt:
        case CXCursor_ConditionalOperator:
          // The condition is the first expression here; a body such as "x++;" is an expression too
          // and follows it.
          if (!exprs.empty()) add(exprs.front());
          break;
        case CXCursor_DoStmt:
          // In a do loop the body precedes the condition, so the condition is the last expression.
          if (!exprs.empty()) add(exprs.back());
          break;
        case CXCursor_ForStmt:
          // Any part of a for header may be absent, so position does not tell which expression is
          // the condition, and all are added.
          for (CXCursor e : exprs) add(e);
          break;
        case CXCursor_BinaryOperator:
        case CXCursor_UnaryOperator: {
          const auto op = operator_of(c, k == CXCursor_BinaryOperator);
          if (op && (op->spelling == "&&" || op->spelling == "||" || op->spelling == "!"))
            for (CXCursor e : exprs) add(e);
          // An operator that could not be read might be a deciding one; the node is added so that
          // a question about its place gets no answer instead of a wrong one.
          if (!op || (k == CXCursor_BinaryOperator && among(DECIDING, op->spelling)) ||
              (k == CXCursor_UnaryOperator && op->spelling == "!"))
            add(c);
          break;
        }
        case CXCursor_CallExpr:
          add(c);
          break;
        default:
          break;
      }
      return Walk::Recurse;
    });
  }

 private:
  Place at_offset(unsigned offset) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto line = static_cast<unsigned>(it - starts_.begin());
    return {line, offset - starts_[line - 1] + 1, offset};
  }

  void add(CXCursor c) {
    c = through_implicit(c);
    const CXSourceRange r = clang_getCursorExtent(c);
    const Place b = expansion(clang_getRangeStart(r)), e = expansion(clang_getRangeEnd(r));
    DecisionForm d{.line = b.line, .col = b.col, .end_line = e.line, .end_col = e.col};
    const CXCursorKind k = clang_getCursorKind(c);
    if (k == CXCursor_BinaryOperator || k == CXCursor_UnaryOperator) {
      if (const auto op = operator_of(c, k == CXCursor_BinaryOperator)) {
        const Place p = at_offset(op->offset);
        d.op_line = p.line;
        d.op_col = p.col;
      }
    }
    d.expanded = from_macro(c);
    // From here on `expanded` also stands for "form not read"; KeptDecisions treats both alike and
    // gives no answer.
    if (!d.expanded) {
      if (auto f = writer_.form(c))
        d.form = std::move(*f);
      else
        d.expanded = true;
    }
    if (k == CXCursor_CallExpr) {
      // A call is placed where it begins and at the name it calls (a member's, or the last part of a
      // qualified one), where debug lines may put it.
      const std::vector<CXCursor> kids = children(c);
      const CXCursor callee = kids.empty() ? c : through_implicit(kids.front());
      // For "obj.run(1)" at column 5 this gives two entries with the same form, one at column 5
      // and one at column 9, so either position finds the call.
      for (CXCursor at : {c, callee}) {
        const Place p = expansion(clang_getCursorLocation(at));
        d.op_line = p.line;
        d.op_col = p.col;
        out_.push_back(d);
      }
      return;
    }
    out_.push_back(std::move(d));
  }

  FormWriter writer_;
  const std::vector<unsigned>& starts_;
  std::vector<DecisionForm>& out_;
};

}  // namespace

// A text that does not parse yields an empty list, the same as one without decisions.
std::vector<DecisionForm> decision_forms(const std::string& source, const ParseFlags& flags) {
  UnitPtr unit;
  try {
    unit = tu(source, flags);
  } catch (const ParseFailure&) {
    return {};
  }
  // Held until the return, since the walk and every Collector read the unit's cursors and tokens.
  // It is declared after `unit` and so released before the unit is let go.
  const auto lock = unit->lock();
  std::vector<unsigned> starts = {0};
  const std::string& text = unit->source();
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(static_cast<unsigned>(i + 1));
  std::vector<DecisionForm> out;
  detail::walk_infile(*unit, [&](CXCursor c, bool in) {
    if (in && is_function(clang_getCursorKind(c)) && clang_isCursorDefinition(c) != 0) {
      Collector(c, starts, out).run(c);
      return true;
    }
    return true;
  });
  return out;
}

KeptDecisions::KeptDecisions(std::string original, std::string rewrite, ParseFlags flags)
    : original_text_(std::move(original)), rewrite_text_(std::move(rewrite)), flags_(std::move(flags)) {}

// Every query must call this before it touches rewrite_ or original_. An exception leaves the
// once-flag unset, so the next query tries again.
void KeptDecisions::read() const {
  std::call_once(read_, [&] {
    rewrite_ = decision_forms(rewrite_text_, flags_);
    for (DecisionForm& d : decision_forms(original_text_, flags_))
      if (!d.expanded) original_.insert(std::move(d.form));
  });
}

// True when every match has its form somewhere in the original, in whichever function; false when
// none has. The result is none when nothing matches, when a match was not read, or when the
// matches disagree.
template <class Match>
std::optional<bool> KeptDecisions::answer(Match&& match) const {
  std::optional<bool> out;
  for (const DecisionForm& d : rewrite_) {
    if (!match(d)) continue;
    if (d.expanded) return std::nullopt;
    const bool kept = original_.count(d.form) > 0;
    if (out && *out != kept) return std::nullopt;
    out = kept;
  }
  return out;
}

// Looks at operator and call positions first, then at decisions without an operator, such as the
// "p" of "if (p)", which are known only by where they begin.
std::optional<bool> KeptDecisions::kept_at(unsigned line, unsigned col) const {
  read();
  if (auto by_operator = answer([&](const DecisionForm& d) { return d.op_line == line && d.op_col == col; }))
    return by_operator;
  return answer([&](const DecisionForm& d) { return d.op_line == 0 && d.line == line && d.col == col; });
}

// All four values must agree exactly. The end is just past the last character and outer
// parentheses are not counted: "(a < b)" at column 4 is found as columns 5 to 10.
std::optional<bool> KeptDecisions::kept_over(unsigned line, unsigned col, unsigned end_line,
                                             unsigned end_col) const {
  read();
  return answer([&](const DecisionForm& d) {
    return d.line == line && d.col == col && d.end_line == end_line && d.end_col == end_col;
  });
}

}  // namespace quorvane::adapters::cpp::analysis
