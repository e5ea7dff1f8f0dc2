#include "adapters/language/cpp/pure_library.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::adapters::cpp {

namespace {

// Classes whose every member (constructors, operators and the members of their iterators included) works on
// the object and what it owns alone: allocation through the default allocator, no locale, no I/O.
constexpr std::string_view PURE_CLASSES[] = {
    // The standard containers, strings and views over memory.
    "std::vector", "std::array", "std::deque", "std::list", "std::forward_list", "std::map", "std::multimap",
    "std::set", "std::multiset", "std::unordered_map", "std::unordered_multimap", "std::unordered_set",
    "std::unordered_multiset", "std::basic_string", "std::basic_string_view", "std::span",
    "std::initializer_list", "std::bitset", "std::priority_queue", "std::queue", "std::stack",
    // Value wrappers and the pieces containers are made of.
    "std::pair", "std::tuple", "std::optional", "std::allocator", "std::allocator_traits", "std::char_traits",
    "std::numeric_limits", "std::reverse_iterator", "std::move_iterator", "std::back_insert_iterator",
    "std::insert_iterator", "std::front_insert_iterator",
    // Hashing: of arithmetic types and strings; a user type's std::hash is the user's code, followed as such.
    "std::hash",
    // The iterators of those containers, under the library's own names (libstdc++, then libc++).
    "__gnu_cxx::__normal_iterator", "std::_Rb_tree_iterator", "std::_Rb_tree_const_iterator",
    "std::_List_iterator", "std::_List_const_iterator", "std::_Fwd_list_iterator",
    "std::_Fwd_list_const_iterator", "std::_Deque_iterator", "std::_Bit_iterator", "std::_Bit_const_iterator",
    "std::_Bit_reference", "std::__detail::_Node_iterator", "std::__detail::_Node_const_iterator",
    "std::__wrap_iter", "std::__tree_iterator", "std::__tree_const_iterator", "std::__hash_iterator",
    "std::__hash_const_iterator", "std::__hash_map_iterator", "std::__hash_map_const_iterator",
    "std::__list_iterator", "std::__list_const_iterator",
    // The standard exception classes: thrown and caught, they carry a message and nothing else.
    "std::exception", "std::bad_alloc", "std::bad_array_new_length", "std::logic_error", "std::length_error",
    "std::out_of_range", "std::invalid_argument", "std::domain_error", "std::runtime_error",
    "std::range_error", "std::overflow_error", "std::underflow_error", "std::bad_optional_access"};

// Function objects of <functional> that apply one operator, and the range comparisons: they hold nothing and
// compute from their operands alone.
constexpr std::string_view PURE_FUNCTORS[] = {"std::plus",
                                              "std::minus",
                                              "std::multiplies",
                                              "std::divides",
                                              "std::modulus",
                                              "std::negate",
                                              "std::equal_to",
                                              "std::not_equal_to",
                                              "std::greater",
                                              "std::less",
                                              "std::greater_equal",
                                              "std::less_equal",
                                              "std::logical_and",
                                              "std::logical_or",
                                              "std::logical_not",
                                              "std::bit_and",
                                              "std::bit_or",
                                              "std::bit_xor",
                                              "std::bit_not",
                                              "std::identity",
                                              "std::ranges::less",
                                              "std::ranges::greater",
                                              "std::ranges::equal_to",
                                              "std::ranges::not_equal_to",
                                              "std::ranges::less_equal",
                                              "std::ranges::greater_equal",
                                              "std::compare_three_way"};

// Functions by exact name.
constexpr std::string_view PURE_FUNCTIONS[] = {
    // <algorithm> and <numeric>: they call only the iterators and callables they are given, which are
    // judged where the rewrite names them (its own lambdas are its code). Execution policies stay off: they
    // start threads.
    "std::sort", "std::stable_sort", "std::partial_sort", "std::partial_sort_copy", "std::nth_element",
    "std::is_sorted", "std::is_sorted_until", "std::find", "std::find_if", "std::find_if_not",
    "std::find_first_of", "std::find_end", "std::adjacent_find", "std::count", "std::count_if", "std::all_of",
    "std::any_of", "std::none_of", "std::for_each", "std::for_each_n", "std::equal", "std::mismatch",
    "std::search", "std::search_n", "std::lexicographical_compare", "std::copy", "std::copy_n",
    "std::copy_if", "std::copy_backward", "std::move_backward", "std::fill", "std::fill_n", "std::transform",
    "std::generate", "std::generate_n", "std::remove", "std::remove_if", "std::remove_copy",
    "std::remove_copy_if", "std::replace", "std::replace_if", "std::replace_copy", "std::replace_copy_if",
    "std::swap_ranges", "std::iter_swap", "std::reverse", "std::reverse_copy", "std::rotate",
    "std::rotate_copy", "std::unique", "std::unique_copy", "std::partition", "std::stable_partition",
    "std::partition_copy", "std::partition_point", "std::is_partitioned", "std::lower_bound",
    "std::upper_bound", "std::equal_range", "std::binary_search", "std::merge", "std::inplace_merge",
    "std::includes", "std::set_union", "std::set_intersection", "std::set_difference",
    "std::set_symmetric_difference", "std::make_heap", "std::push_heap", "std::pop_heap", "std::sort_heap",
    "std::is_heap", "std::is_heap_until", "std::min_element", "std::max_element", "std::minmax_element",
    "std::is_permutation", "std::next_permutation", "std::prev_permutation", "std::accumulate", "std::reduce",
    "std::transform_reduce", "std::inner_product", "std::partial_sum", "std::adjacent_difference",
    "std::inclusive_scan", "std::exclusive_scan", "std::transform_inclusive_scan",
    "std::transform_exclusive_scan", "std::iota", "std::gcd", "std::lcm", "std::midpoint", "std::lerp",
    // The ranges algorithms are objects: the object, then its call.
    "std::ranges::sort", "std::ranges::stable_sort", "std::ranges::find", "std::ranges::find_if",
    "std::ranges::count", "std::ranges::count_if", "std::ranges::all_of", "std::ranges::any_of",
    "std::ranges::none_of", "std::ranges::copy", "std::ranges::fill", "std::ranges::transform",
    "std::ranges::min", "std::ranges::max", "std::ranges::min_element", "std::ranges::max_element",
    "std::ranges::reverse", "std::ranges::equal", "std::ranges::lower_bound", "std::ranges::upper_bound",
    "std::ranges::binary_search", "std::ranges::begin", "std::ranges::end", "std::ranges::size",
    "std::ranges::data",
    // Values and iterators.
    "std::min", "std::max", "std::minmax", "std::clamp", "std::swap", "std::exchange", "std::move",
    "std::forward", "std::as_const", "std::addressof", "std::begin", "std::end", "std::cbegin", "std::cend",
    "std::rbegin", "std::rend", "std::size", "std::ssize", "std::empty", "std::data", "std::next",
    "std::prev", "std::advance", "std::distance", "std::back_inserter", "std::inserter", "std::make_pair",
    "std::make_tuple", "std::tie", "std::get", "std::make_optional", "std::cmp_less", "std::cmp_equal",
    // Comparison and concatenation operators of the listed classes (never << or >>: those are streams).
    "std::operator==", "std::operator!=", "std::operator<", "std::operator>",
    "std::operator<=", "std::operator>=", "std::operator<=>", "std::operator+", "std::operator-",
    "__gnu_cxx::operator==", "__gnu_cxx::operator!=", "__gnu_cxx::operator<", "__gnu_cxx::operator>",
    "__gnu_cxx::operator<=", "__gnu_cxx::operator>=", "__gnu_cxx::operator<=>", "__gnu_cxx::operator-",
    "__gnu_cxx::operator+",
    // <bit>: integer operations of their argument alone.
    "std::popcount", "std::countl_zero", "std::countl_one", "std::countr_zero", "std::countr_one",
    "std::bit_width", "std::bit_ceil", "std::bit_floor", "std::has_single_bit", "std::rotl", "std::rotr",
    "std::bit_cast", "std::byteswap",
    // Views of a span's elements as bytes: what the bytes may be used for is the forgery rule's to judge.
    "std::as_bytes", "std::as_writable_bytes"};

// C functions, listed for both spellings: the global one <cstring> and <cmath> declare and the one in std.
// Memory and string routines that read their arguments only (no locale: no strcoll, strtod, isalpha).
// <cmath> functions that read no global state: the rounding mode's readers (rint, nearbyint, lrint) and
// lgamma (it writes signgam) are off; on a domain error some set errno, which the list allows them: they
// never read it, and the check compares the errno a call leaves with the original's.
constexpr std::string_view PURE_C_FUNCTIONS[] = {
    "memcpy",  "memmove", "memset",    "memcmp",     "memchr",  "strlen",    "strnlen", "strcmp",  "strncmp",
    "strchr",  "strrchr", "strstr",    "strspn",     "strcspn", "strpbrk",   "strcpy",  "strncpy", "strcat",
    "strncat", "abs",     "labs",      "llabs",      "div",     "ldiv",      "lldiv",   "fabs",    "sqrt",
    "cbrt",    "hypot",   "pow",       "exp",        "exp2",    "expm1",     "log",     "log2",    "log10",
    "log1p",   "logb",    "ilogb",     "sin",        "cos",     "tan",       "asin",    "acos",    "atan",
    "atan2",   "sinh",    "cosh",      "tanh",       "asinh",   "acosh",     "atanh",   "floor",   "ceil",
    "trunc",   "round",   "lround",    "llround",    "fmod",    "remainder", "remquo",  "fmin",    "fmax",
    "fdim",    "fma",     "copysign",  "frexp",      "ldexp",   "modf",      "scalbn",  "scalbln", "erf",
    "erfc",    "tgamma",  "nextafter", "nexttoward", "nan"};

// Classification of floating-point values, templates of <cmath> in std only: they read the value's bits and
// nothing else (no errno, no rounding mode).
constexpr std::string_view PURE_STD_ONLY[] = {"std::isnan",    "std::isinf",    "std::isfinite",
                                              "std::isnormal", "std::signbit",  "std::fpclassify",
                                              "std::isless",   "std::isgreater"};

// Compiler builtins that compute a value from their arguments alone (bit counts, byte swaps,
// overflow-checked arithmetic, branch hints, the memory builtins). The promises (assume, assume_aligned,
// unreachable) are off: each is a fact the gate has not proven.
constexpr std::string_view PURE_BUILTINS[] = {
    "__builtin_popcount", "__builtin_popcountl", "__builtin_popcountll", "__builtin_clz", "__builtin_clzl",
    "__builtin_clzll", "__builtin_ctz", "__builtin_ctzl", "__builtin_ctzll", "__builtin_clrsb",
    "__builtin_clrsbl", "__builtin_clrsbll", "__builtin_ffs", "__builtin_ffsl", "__builtin_ffsll",
    "__builtin_parity", "__builtin_parityl", "__builtin_parityll", "__builtin_bswap16", "__builtin_bswap32",
    "__builtin_bswap64", "__builtin_add_overflow", "__builtin_sub_overflow", "__builtin_mul_overflow",
    "__builtin_sadd_overflow", "__builtin_saddl_overflow", "__builtin_saddll_overflow",
    "__builtin_uadd_overflow", "__builtin_uaddl_overflow", "__builtin_uaddll_overflow",
    "__builtin_ssub_overflow", "__builtin_ssubl_overflow", "__builtin_ssubll_overflow",
    "__builtin_usub_overflow", "__builtin_usubl_overflow", "__builtin_usubll_overflow",
    "__builtin_smul_overflow", "__builtin_smull_overflow", "__builtin_smulll_overflow",
    "__builtin_umul_overflow", "__builtin_umull_overflow", "__builtin_umulll_overflow", "__builtin_expect",
    "__builtin_expect_with_probability", "__builtin_prefetch", "__builtin_memcpy", "__builtin_memmove",
    "__builtin_memset", "__builtin_memcmp",
    // The floating-point constants <cmath> and <limits> expand to.
    "__builtin_inf", "__builtin_inff", "__builtin_infl", "__builtin_huge_val", "__builtin_huge_valf",
    "__builtin_huge_vall", "__builtin_nan", "__builtin_nanf", "__builtin_nanl", "__builtin_nans",
    "__builtin_nansf", "__builtin_nansl"};

// Pure for integer arguments only: of a floating-point value they format through the C locale.
constexpr std::string_view PURE_FOR_INTEGERS[] = {"std::to_string", "std::to_wstring"};

// Out-of-line code that the listed classes and the language itself call, as the linker names it: allocation,
// the library's throw helpers and exception objects, unwinding, guards of local statics, tree and hash-table
// balancing, string growth and the stack protector. None reaches the outside of the process.
constexpr std::string_view RUNTIME_SYMBOLS[] = {
    "operator new", "operator new[]", "operator delete", "operator delete[]", "malloc", "calloc", "realloc",
    "free", "aligned_alloc", "posix_memalign", "abort", "std::terminate", "__stack_chk_fail",
    "_Unwind_Resume", "__gxx_personality_v0", "__cxa_allocate_exception", "__cxa_free_exception",
    "__cxa_throw", "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow", "__cxa_get_exception_ptr",
    "__cxa_guard_acquire", "__cxa_guard_release", "__cxa_guard_abort", "__cxa_pure_virtual",
    "__cxa_throw_bad_array_new_length", "__cxa_bad_cast", "__cxa_bad_typeid", "std::__throw_bad_alloc",
    "std::__throw_bad_array_new_length", "std::__throw_length_error", "std::__throw_out_of_range",
    "std::__throw_out_of_range_fmt", "std::__throw_logic_error", "std::__throw_invalid_argument",
    "std::__throw_bad_optional_access", "std::__throw_bad_function_call", "std::__glibcxx_assert_fail",
    "std::_Rb_tree_increment", "std::_Rb_tree_decrement", "std::_Rb_tree_insert_and_rebalance",
    "std::_Rb_tree_rebalance_for_erase", "std::__detail::_List_node_base::_M_hook",
    "std::__detail::_List_node_base::_M_unhook", "std::__detail::_List_node_base::_M_transfer",
    "std::__detail::_List_node_base::_M_reverse", "std::__detail::_Prime_rehash_policy::_M_next_bkt",
    "std::__detail::_Prime_rehash_policy::_M_need_rehash", "std::_Hash_bytes", "std::_Fnv_hash_bytes", "bcmp",
    // The compiler's helpers for what the target has no instruction for (128-bit division, bit counts).
    "__popcountsi2", "__popcountdi2", "__popcountti2", "__clzsi2", "__clzdi2", "__clzti2", "__ctzsi2",
    "__ctzdi2", "__ctzti2", "__ffsdi2", "__ffsti2", "__paritysi2", "__paritydi2", "__bswapsi2", "__bswapdi2",
    "__divti3", "__udivti3", "__modti3", "__umodti3", "__udivmodti4", "__multi3", "__muloti4", "__mulodi4",
    "__floattidf", "__floattisf", "__floatuntidf", "__floatuntisf", "__fixdfti", "__fixsfti", "__fixunsdfti",
    "__fixunssfti",
    // What a function cloned per target reads to choose its clone: the processor's model, once.
    "__cpu_indicator_init", "__cpu_model", "__cpu_features2",
    // Type information of classes, which a throw or catch of a listed exception needs.
    "__cxxabiv1::__class_type_info", "__cxxabiv1::__si_class_type_info", "__cxxabiv1::__vmi_class_type_info",
    "__cxxabiv1::__fundamental_type_info", "__cxxabiv1::__pointer_type_info"};

template <std::size_t N>
bool on(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// The enclosing scopes of a qualified name, innermost first ("a::b::c": "a::b", then "a"). The names here
// carry no template arguments, so every "::" separates scopes.
std::vector<std::string_view> scopes_of(std::string_view q) {
  std::vector<std::string_view> out;
  for (std::size_t at = q.rfind("::"); at != std::string_view::npos && at > 0; at = q.rfind("::", at - 1)) {
    out.push_back(q.substr(0, at));
    if (at < 2) break;
  }
  return out;
}

}  // namespace

Purity library_purity(std::string_view q) {
  if (on(PURE_FUNCTIONS, q) || on(PURE_STD_ONLY, q) || on(PURE_BUILTINS, q)) return Purity::yes;
  if (on(PURE_C_FUNCTIONS, q)) return Purity::yes;
  if (q.substr(0, 5) == "std::" && on(PURE_C_FUNCTIONS, q.substr(5))) return Purity::yes;
  if (on(PURE_FOR_INTEGERS, q)) return Purity::for_integers;
  // A listed class itself: its type information and virtual table, which a throw or catch needs.
  if (on(PURE_CLASSES, q)) return Purity::yes;
  for (std::string_view scope : scopes_of(q))
    if (on(PURE_CLASSES, scope) || on(PURE_FUNCTORS, scope)) return Purity::yes;
  return Purity::no;
}

std::string qualified_symbol(std::string_view d) {
  // "typeinfo for X" and "vtable for X" name the class's data.
  for (std::string_view what : {"typeinfo name for ", "typeinfo for ", "vtable for "})
    if (d.substr(0, what.size()) == what) d.remove_prefix(what.size());
  std::string out;
  int angle = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    // An operator's own brackets belong to its name ("operator<", "operator()", "operator new[]").
    if (angle == 0 && out.size() >= 8 && out.compare(out.size() - 8, 8, "operator") == 0) {
      if (d.substr(i, 2) == "()" || d.substr(i, 2) == "[]") {
        out += d.substr(i, 2);
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < d.size() && std::string_view("<>=!+-*/%&|^~,").find(d[j]) != std::string_view::npos) ++j;
      if (j > i) {
        out += d.substr(i, j - i);
        i = j - 1;
        continue;
      }
    }
    if (c == '<') {
      ++angle;
      continue;
    }
    if (c == '>') {
      if (angle > 0) --angle;
      continue;
    }
    if (angle > 0) continue;
    if (c == '(') break;  // the parameters: the name is complete
    if (c == '[' && d.substr(i, 5) == "[abi:") {
      i = d.find(']', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '[' && out.size() >= 3 && out.compare(out.size() - 3, 3, "new") != 0 &&
        (out.size() < 6 || out.compare(out.size() - 6, 6, "delete") != 0))
      break;
    out += c;
  }
  // Inline namespaces: the versions the two libraries put their names in.
  for (std::string_view ns : {"__cxx11::", "__1::", "_V2::", "__8::"})
    for (std::size_t at = out.find(ns); at != std::string::npos; at = out.find(ns)) out.erase(at, ns.size());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool pure_library_symbol_name(std::string_view demangled) {
  const std::string q = qualified_symbol(demangled);
  if (on(RUNTIME_SYMBOLS, q)) return true;
  // The fortified forms of the memory routines ("__memcpy_chk").
  if (q.size() > 6 && q.substr(0, 2) == "__" && q.substr(q.size() - 4) == "_chk" &&
      on(PURE_C_FUNCTIONS, std::string_view(q).substr(2, q.size() - 6)))
    return true;
  // The float and long double forms of the <cmath> functions ("sqrtf", "powl").
  if (q.size() > 1 && (q.back() == 'f' || q.back() == 'l') &&
      on(PURE_C_FUNCTIONS, std::string_view(q).substr(0, q.size() - 1)))
    return true;
  // Out of line, std::to_string is the floating-point overload: the integer ones are inline.
  return library_purity(q) == Purity::yes;
}

}  // namespace quorvane::adapters::cpp
