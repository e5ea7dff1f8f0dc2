#include "adapters/language/cpp/build/symbols.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>

#include "adapters/language/cpp/build/run_options.hpp"
#include "util/ahead.hpp"
#include "util/newlines.hpp"
#include "util/regex.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

constexpr int NM_TIMEOUT_SEC = 30;

// C library and C++ runtime entries that compute, allocate or unwind and touch nothing outside the process.
constexpr std::array<std::string_view, 48> PURE_C = {"malloc",
                                                     "calloc",
                                                     "realloc",
                                                     "reallocarray",
                                                     "free",
                                                     "aligned_alloc",
                                                     "posix_memalign",
                                                     "memalign",
                                                     "abort",
                                                     "__stack_chk_fail",
                                                     "__assert_fail",
                                                     "bcmp",
                                                     "qsort",
                                                     "bsearch",
                                                     "abs",
                                                     "labs",
                                                     "llabs",
                                                     "div",
                                                     "ldiv",
                                                     "lldiv",
                                                     "atoi",
                                                     "atol",
                                                     "atoll",
                                                     "atof",
                                                     "__errno_location",
                                                     "__ctype_b_loc",
                                                     "__ctype_tolower_loc",
                                                     "__ctype_toupper_loc",
                                                     "__libc_single_threaded",
                                                     "_Unwind_Resume",
                                                     "__gxx_personality_v0",
                                                     "__cxa_allocate_exception",
                                                     "__cxa_free_exception",
                                                     "__cxa_throw",
                                                     "__cxa_begin_catch",
                                                     "__cxa_end_catch",
                                                     "__cxa_rethrow",
                                                     "__cxa_current_exception_type",
                                                     "__cxa_get_exception_ptr",
                                                     "__cxa_guard_acquire",
                                                     "__cxa_guard_release",
                                                     "__cxa_guard_abort",
                                                     "__cxa_atexit",
                                                     "__cxa_finalize",
                                                     "__cxa_pure_virtual",
                                                     "__cxa_bad_cast",
                                                     "__cxa_bad_typeid",
                                                     "__cxa_throw_bad_array_new_length"};

// mem*/str* routines that read their arguments only; these few reach the locale or time-zone files.
constexpr std::array<std::string_view, 5> STR_IMPURE = {"strftime", "strptime", "strfmon", "strcoll",
                                                        "strxfrm"};

// <cmath>, each also with an "f" or "l" suffix.
constexpr std::array<std::string_view, 58> MATH = {
    "sin",       "cos",        "tan",    "asin",    "acos",  "atan",  "atan2",  "sinh",    "cosh",
    "tanh",      "asinh",      "acosh",  "atanh",   "exp",   "exp2",  "expm1",  "log",     "log2",
    "log10",     "log1p",      "logb",   "ilogb",   "pow",   "sqrt",  "cbrt",   "hypot",   "fmod",
    "remainder", "remquo",     "floor",  "ceil",    "trunc", "round", "lround", "llround", "nearbyint",
    "rint",      "lrint",      "llrint", "fabs",    "fmin",  "fmax",  "fdim",   "fma",     "frexp",
    "ldexp",     "modf",       "scalbn", "scalbln", "erf",   "erfc",  "tgamma", "lgamma",  "copysign",
    "nextafter", "nexttoward", "nan",    "sincos"};

// Demangled C++ names of libstdc++'s container, string, hashing, conversion and exception support.
constexpr std::array<std::string_view, 16> PURE_CXX_PREFIXES = {
    "operator new",
    "operator delete",
    "std::__throw_",
    "std::__glibcxx_assert_fail",
    "std::terminate()",
    "std::_Rb_tree_",
    "std::_List_node_base::",
    "std::__detail::_List_node_base::",
    "std::__detail::_Prime_rehash_policy::",
    "std::_Hash_bytes",
    "std::_Fnv_hash_bytes",
    "std::__cxx11::basic_string<",
    "std::basic_string<",
    "std::to_chars(",
    "std::from_chars(",
    "std::__exception_ptr::",
};

// Standard exception classes, whose type information and virtual tables a throw or catch needs.
constexpr std::array<std::string_view, 17> EXCEPTION_CLASSES = {
    "std::exception",     "std::bad_alloc",         "std::bad_array_new_length", "std::logic_error",
    "std::length_error",  "std::out_of_range",      "std::invalid_argument",     "std::domain_error",
    "std::runtime_error", "std::range_error",       "std::overflow_error",       "std::underflow_error",
    "std::bad_cast",      "std::bad_function_call", "std::bad_optional_access",  "std::bad_variant_access",
    "std::nothrow"};

bool starts_with_any(std::string_view s, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool in(std::string_view s, const auto& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool math_name(std::string_view name) {
  if (in(name, MATH)) return true;
  if (name.size() > 1 && (name.back() == 'f' || name.back() == 'l') &&
      in(name.substr(0, name.size() - 1), MATH))
    return true;
  // glibc's finite-math entry points, "__exp_finite" and the like.
  constexpr std::string_view FINITE = "_finite";
  if (name.starts_with("__") && name.ends_with(FINITE))
    return math_name(name.substr(2, name.size() - 2 - FINITE.size()));
  return false;
}

bool memory_or_string(std::string_view name) {
  if (in(name, STR_IMPURE)) return false;
  if (name.starts_with("mem") || name.starts_with("str") || name.starts_with("wmem") ||
      name.starts_with("stp"))
    return true;
  // The fortified forms, "__memcpy_chk" and the like.
  return name.starts_with("__") && name.ends_with("_chk") &&
         memory_or_string(name.substr(2, name.size() - 6));
}

// Integer and floating-point helpers of the compiler's runtime (128-bit division, conversions, counts).
bool arithmetic_helper(std::string_view name) {
  static const util::Regex re(
      "^__(u?(div|mod)|mul|neg|ash[lr]|lshr|u?cmp|popcount|clz|ctz|ffs|parity|bswap|float|fix|extend|trunc|"
      "powi|add|sub)[a-z0-9]*[0-9]$");
  return re.search(name).has_value();
}

bool pure_cxx(const std::string& demangled) {
  if (starts_with_any(demangled, PURE_CXX_PREFIXES)) return true;
  for (std::string_view what : {"typeinfo for ", "typeinfo name for ", "vtable for "}) {
    if (!demangled.starts_with(what)) continue;
    std::string_view cls = std::string_view(demangled).substr(what.size());
    return cls.starts_with("__cxxabiv1::") || in(cls, EXCEPTION_CLASSES);
  }
  // Members of the exception classes ("std::length_error::~length_error()").
  for (std::string_view cls : EXCEPTION_CLASSES) {
    if (demangled.size() > cls.size() + 2 && demangled.starts_with(cls) &&
        std::string_view(demangled).substr(cls.size(), 2) == "::")
      return true;
  }
  return false;
}

}  // namespace

std::string demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

bool pure_library_symbol(std::string_view name) {
  if (in(name, PURE_C) || math_name(name) || memory_or_string(name) || arithmetic_helper(name)) return true;
  return name.starts_with("_Z") && pure_cxx(demangle(std::string(name)));
}

namespace {

// A built program is never changed in place (every build starts from a fresh name and cache hits are links to
// one entry), so its identity on disk keys what nm said about it.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime_ns;
  bool operator==(const FileKey&) const = default;
};

constexpr std::size_t MEMO_SIZE = 32;
std::mutex g_memo_mu;
std::list<std::pair<FileKey, std::set<std::string>>> g_memo;  // most recently used first

std::optional<FileKey> file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<std::set<std::string>> nm_symbols(const std::string& binary) {
  runtime::RunResult r;
  try {
    r = runtime::run({"nm", "-D", "--format=posix", binary}, timed(NM_TIMEOUT_SEC));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  std::set<std::string> out;
  for (std::string_view line : util::split_lines(r.stdout)) {
    std::string_view name = line.substr(0, line.find(' '));
    name = name.substr(0, name.find('@'));
    if (!name.empty()) out.emplace(name);
  }
  return out;
}

}  // namespace

std::optional<std::set<std::string>> imported_symbols(const std::string& binary) {
  const std::optional<FileKey> key = file_key(binary);
  if (!key) return std::nullopt;
  {
    std::lock_guard lock(g_memo_mu);
    for (auto it = g_memo.begin(); it != g_memo.end(); ++it) {
      if (!(it->first == *key)) continue;
      g_memo.splice(g_memo.begin(), g_memo, it);
      return g_memo.front().second;
    }
  }
  auto symbols = nm_symbols(binary);
  if (!symbols) return std::nullopt;
  std::lock_guard lock(g_memo_mu);
  g_memo.emplace_front(*key, *symbols);
  if (g_memo.size() > MEMO_SIZE) g_memo.pop_back();
  return symbols;
}

std::optional<std::string> new_symbol_refusal(const std::string& original, const std::string& variant) {
  // The two reads are independent: the original's goes on beside the rewrite's.
  util::Ahead<std::optional<std::set<std::string>>> ahead;
  ahead.start([&original](std::stop_token) { return imported_symbols(original); });
  const auto after = imported_symbols(variant);
  const auto before = ahead.started() ? ahead.get() : imported_symbols(original);
  // What cannot be read cannot be shown harmless.
  if (!before || !after) return "the rewrite's symbols could not be read with nm";
  for (const auto& name : *after) {
    if (before->count(name) || pure_library_symbol(name)) continue;
    return "the rewrite calls '" + demangle(name) + "', which the original does not";
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::build
