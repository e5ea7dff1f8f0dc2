// Thin owners and helpers over libclang's C API, so that no string, token list or diagnostic leaks.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvane::adapters::cpp::analysis {

// Takes ownership of a CXString and returns its text ("" for a null string).
std::string take(CXString s);

// A cursor's spelling (its unqualified name for a declaration).
std::string spelling(CXCursor c);

// A type's spelling as libclang prints it.
std::string spelling(CXType t);

// True for the null cursor libclang uses to mean "absent".
inline bool is_null(CXCursor c) { return clang_Cursor_isNull(c) != 0; }

// The name of the file holding a cursor's expansion location; absent for built-in nodes.
std::optional<std::string> file_name(CXCursor c);

// The file of a cursor's expansion location (null for built-in nodes).
CXFile location_file(CXCursor c);

// What a walk callback wants next.
enum class Walk { Recurse, Skip, Stop };

namespace detail {
template <class F>
Walk as_walk(F& f, CXCursor c) {
  using R = std::invoke_result_t<F&, CXCursor>;
  if constexpr (std::is_void_v<R>) {
    f(c);
    return Walk::Recurse;
  } else if constexpr (std::is_same_v<R, bool>) {
    return f(c) ? Walk::Recurse : Walk::Stop;
  } else {
    return f(c);
  }
}

template <class F>
CXChildVisitResult trampoline(CXCursor c, CXCursor, CXClientData data) {
  switch (as_walk(*static_cast<F*>(data), c)) {
    case Walk::Recurse:
      return CXChildVisit_Recurse;
    case Walk::Skip:
      return CXChildVisit_Continue;
    case Walk::Stop:
      break;
  }
  return CXChildVisit_Break;
}
}  // namespace detail

// Calls f on every descendant of `parent` (not `parent` itself) in pre-order. f returns void (always
// recurse), bool (false stops the whole walk) or Walk. Returns false when the walk was stopped.
template <class F>
bool visit_descendants(CXCursor parent, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return clang_visitChildren(parent, &detail::trampoline<Fn>,
                             const_cast<void*>(static_cast<const void*>(&f))) == 0;
}

// The direct children of a cursor, in libclang's order.
std::vector<CXCursor> children(CXCursor c);

// The first child of a cursor; null when it has none.
CXCursor first_child(CXCursor c);

// Whether an object of type `t` is const: libclang puts the const of an array on its innermost element, and a
// typedef hides it, so the canonical type is followed through array elements. With `References::strip` a
// reference is as const as what it names.
enum class References { keep, strip };
bool is_const_storage(CXType t, References refs = References::keep);

// Whether an object of type `t` holds a pointer or a reference in its bytes, or a mutable member. A class
// whose layout is not plain (not POD) may hide one behind what libclang shows, so it counts as holding one.
bool holds_pointer(CXType t, int depth = 0);

// Whether state or code can be reached through an object of type `t`: it holds a pointer, a reference or a
// mutable member, other than a pointer to const characters (a literal string) standing alone or in an array,
// or it is a closure.
bool holds_indirection(CXType t);

// Whether a const object of type `t` still reaches storage that can change: a pointer or reference to
// non-const, a mutable member, or a library handle whose constness is shallow (a smart pointer, a
// std::function, a span). The standard containers' own contents are const with them.
bool reaches_writable(CXType t, int depth = 0);

// One token of a cursor's extent: spelling and byte offsets into the parsed text (end exclusive).
struct Token {
  std::string spelling;
  unsigned start = 0;
  unsigned end = 0;
};

// The tokens of a cursor's extent, in order (empty when it has none).
std::vector<Token> tokens(CXCursor c);

// A token as the compiler reads it after translation: line splices removed, digraphs, trigraphs and the
// alternative tokens ("<:", "??(", "not_eq") as the punctuators they spell, an identifier's universal
// character names as their characters. Trigraphs reach here only where the dialect lexed them.
void compiler_reading(CXTokenKind& kind, std::string& spelling);

// Only the spellings of a cursor's tokens, as the compiler reads them, in order.
std::vector<std::string> token_spellings(CXCursor c);

// One token of a cursor's extent as the compiler reads it: its kind, spelling and byte offset.
struct KindedToken {
  CXTokenKind kind = CXToken_Punctuation;
  std::string spelling;
  unsigned start = 0;
};

// The kinds, spellings and offsets of a cursor's tokens, in order.
std::vector<KindedToken> kinded_tokens(CXCursor c);

}  // namespace quorvane::adapters::cpp::analysis
