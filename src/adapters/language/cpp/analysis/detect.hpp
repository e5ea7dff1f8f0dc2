// Syntax-tree site detection: one detector per kind of site, run over every in-file function definition of a
// source (as parsed with the calling thread's flags), and the function inventory with spans. Offsets in every
// result are byte offsets into `source`. Nothing here catches a failure of the parse: the guarded entry points
// in regex_detect turn failures into empty results.
#pragma once

#include <clang-c/Index.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis {

// Vector growth: at most one site per function, functions in source order.
std::vector<GrowthSite> all_growth(const std::string& source);
std::optional<GrowthSite> growth_ast(const std::string& source);
std::optional<GrowthSite> growth_in_ast(const std::string& source, const std::string& func);

// String growth.
std::vector<GrowthSite> all_string_growth(const std::string& source);
std::optional<GrowthSite> string_growth_in_ast(const std::string& source, const std::string& func);

// Unordered-map growth (always with a bound).
std::vector<GrowthSite> all_umap_growth(const std::string& source);
std::optional<GrowthSite> umap_growth_in_ast(const std::string& source, const std::string& func);

// std::map declarations.
std::vector<MapSite> all_map(const std::string& source);
std::optional<MapSite> map_ast(const std::string& source);
std::optional<MapSite> map_in_ast(const std::string& source, const std::string& func);

// std::list declarations that could be vectors.
std::vector<ListSite> all_list(const std::string& source);
std::optional<ListSite> list_ast(const std::string& source);
std::optional<ListSite> list_in_ast(const std::string& source, const std::string& func);

// Membership test followed by look-ups of the same key.
std::vector<FuseSite> all_fuse(const std::string& source);
std::optional<FuseSite> fuse_ast(const std::string& source);
std::optional<FuseSite> fuse_in_ast(const std::string& source, const std::string& func);

// Record parameters passed by value: every one of every function.
std::vector<ByValSite> byval_params(const std::string& source);
std::optional<ByValSite> byval_in_ast(const std::string& source, const std::string& func);

// Names of the in-file function definitions, each once, at its first definition.
std::vector<std::string> all_functions(const std::string& source);
// Byte span of the whole first definition named `func` (signature and body); none when there is none.
std::optional<Span> func_span(const std::string& source, const std::string& func);

namespace detail {

// Member names that only std::list has (or that a vector does not do cheaply).
inline constexpr std::array<std::string_view, 12> LIST_UNSAFE = {
    "splice", "merge", "sort", "unique", "reverse", "remove", "remove_if", "push_front", "emplace_front",
    "pop_front", "insert", "erase"};

// The node and its whole subtree, pre-order.
std::vector<CXCursor> subtree(CXCursor node);

// The ForStmt and CXXForRangeStmt cursors among `nodes`, in order.
std::vector<CXCursor> loops(const std::vector<CXCursor>& nodes);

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
// The type spelling starts with "std::string" or contains "basic_string<char".
bool is_string(CXType t);

// Some CallExpr among `cursors` is a call of one of `methods` on `var`.
bool has_method_call(const std::vector<CXCursor>& cursors, std::string_view var,
                     const std::vector<std::string_view>& methods);
// Some CallExpr or CompoundAssignOperator among `cursors` is `var += ...`.
bool has_plus_assign(const std::vector<CXCursor>& cursors, std::string_view var);
// `var` is directly followed by "[" somewhere in `toks`.
bool has_subscript(const std::vector<std::string>& toks, std::string_view var);

// Just past the ';' token that ends the declaration statement of `decl`; the name's offset when none is found.
std::size_t stmt_end(const std::string& source, CXCursor decl, CXCursor fn);

// Where the declaration's own "std::map" / "std::list" text begins; none when it is not written so.
std::optional<std::size_t> std_map_offset(CXCursor decl, const std::string& source);
std::optional<std::size_t> std_list_offset(CXCursor decl, const std::string& source);

// Text of template argument i: from libclang when it knows, else split from the type's spelling.
std::string template_arg(CXType t, unsigned i);
// The text split alone, on a type spelling.
std::string template_arg_text(std::string_view spelling, unsigned i);

// A call whose tokens hold "." followed by a LIST_UNSAFE name.
bool is_list_unsafe_call(const std::vector<std::string>& toks);

// Per-function detectors; `fn` is an in-file definition of the unit `source` was parsed into.
std::optional<GrowthSite> growth_in_fn(CXCursor fn, const std::string& source);
std::optional<GrowthSite> string_growth_in_fn(CXCursor fn, const std::string& source);
std::optional<GrowthSite> umap_growth_in_fn(CXCursor fn, const std::string& source);
std::optional<MapSite> map_in_fn(CXCursor fn, const std::string& source);
std::optional<ListSite> list_in_fn(CXCursor fn, const std::string& source);
std::optional<FuseSite> fuse_in_fn(CXCursor fn, const std::string& source);
std::vector<ByValSite> byval_in_fn(CXCursor fn, const std::string& source);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
