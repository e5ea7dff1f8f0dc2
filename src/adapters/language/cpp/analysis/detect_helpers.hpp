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

// The spelling of a cursor's type.
std::string type_text(CXCursor c);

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

// Where the declaration's own `text` ("std::map", "std::list") begins, found through the template reference
// named `name`; none when it is not written so.
std::optional<std::size_t> std_template_offset(CXCursor decl, const std::string& source,
                                               std::string_view name, std::string_view text);

// Text of template argument i: from libclang when it knows, else split from the type's spelling.
std::string template_arg(CXType t, unsigned i);
// The text split alone, on a type spelling.
std::string template_arg_text(std::string_view spelling, unsigned i);

}  // namespace quorvane::adapters::cpp::analysis::detail
