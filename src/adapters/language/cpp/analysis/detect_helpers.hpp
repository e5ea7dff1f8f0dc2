// Helpers that the per-function site detectors share: byte offsets of cursors, subtrees and loops, loop
// bounds rebuilt from tokens, declaration ends and template arguments.
#pragma once

#include <clang-c/Index.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// Byte offsets (expansion locations) of a cursor's extent and of its name.
unsigned extent_start(CXCursor c);
unsigned extent_end(CXCursor c);
unsigned location(CXCursor c);

inline CXCursorKind kind(CXCursor c) { return clang_getCursorKind(c); }

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A character of an identifier (any byte of a multi-byte UTF-8 sequence counts).
bool is_ident_char(char c);
// An ASCII identifier.
bool is_identifier(std::string_view s);

// The cursors of kind `k` among `nodes`, in order.
std::vector<CXCursor> of_kind(const std::vector<CXCursor>& nodes, CXCursorKind k);

// The node and its whole subtree, pre-order.
std::vector<CXCursor> subtree(CXCursor node);

// The ForStmt and CXXForRangeStmt cursors among `nodes`, in order.
std::vector<CXCursor> loops(const std::vector<CXCursor>& nodes);

// The first loop of `loop_list` that `grows` accepts.
template <class Grows>
std::optional<CXCursor> first_growing_loop(const std::vector<CXCursor>& loop_list, Grows&& grows) {
  for (CXCursor l : loop_list)
    if (grows(l)) return l;
  return std::nullopt;
}

// Reservation bound of a loop, rebuilt from its tokens; none when the loop offers none.
std::optional<std::string> for_bound(CXCursor for_stmt);
std::optional<std::string> range_bound(CXCursor stmt);
std::optional<std::string> loop_bound(CXCursor stmt);

// Joins token spellings without separators, except for one space between two tokens that would otherwise run
// together into different tokens (two words, `/` and `*`, `-` and `-`, ...).
std::string join_tokens(const std::vector<std::string>& toks, std::size_t from, std::size_t to);

// First three tokens are `var` "." `method`.
bool is_call_on(CXCursor call, std::string_view var, std::string_view method);
// First two tokens are `var` `op`.
bool is_op_on(CXCursor node, std::string_view var, std::string_view op);

// Some CallExpr among `cursors` is a call of one of `methods` on `var`.
bool has_method_call(const std::vector<CXCursor>& cursors, std::string_view var,
                     const std::vector<std::string_view>& methods);

// Just past the ';' token that ends the declaration statement of `decl`; the name's offset when none is
// found.
std::size_t stmt_end(const std::string& source, CXCursor decl, CXCursor fn);

// The standard containers the growth, map and list detectors look for.
enum class StdContainer { vector, string, unordered_map, map, list };

// The standard container a type is, decided from its canonical type and the class template that one
// specializes, so that `vector<int>` under a using-directive or a using-declaration, an alias and a typedef
// all count like `std::vector<int>`; the template must sit in namespace std itself or in one of its inline
// namespaces (`std::__cxx11::list`). A string is a `basic_string` of `char`. Const types, references and
// templates of other namespaces are none.
std::optional<StdContainer> std_container(CXType t);

// The bytes of `decl` that name its container's template, qualifier included (`std::map`, `::std::map`'s
// `std::map`, or `map` under a using-directive); none when the declaration names it only through an alias,
// a typedef or `auto`.
std::optional<Span> written_container(CXCursor decl);

// The span a rewrite of the container's name replaces in `decl`: the written name, or an empty span at the
// declaration's start when only an alias or a typedef names it (a site the rules must refuse); none for
// `auto`, whose declaration names no type. A span that does not end in the template's name in `source` (a
// macro spells it) counts as an alias.
std::optional<Span> container_name_span(CXCursor decl, const std::string& source);

// Text of template argument i: from libclang when it knows (from the canonical type for an alias), else split
// from the type's spelling.
std::string template_arg(CXType t, unsigned i);
// The text split alone, on a type spelling.
std::string template_arg_text(std::string_view spelling, unsigned i);

}  // namespace quorvane::adapters::cpp::analysis::detail
