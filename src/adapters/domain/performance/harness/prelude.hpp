#line 2 "quorvane-harness"
// The opening of every check and bench program that the harness generates, ahead of the user's source: the
// build embeds this file's text as program.cpp's PRELUDE. The directive above is the program's first line; it
// names the lines that follow as the harness's own, numbered as in the program.
//
// <algorithm> and <cstring> serve the sorted map printer and the bit-pattern consumer of floating results;
// <limits> and <type_traits> the held-out families below.
//
// A check line whose value has bits above the size bits (the harness protocol's HELD_SIZE_BITS) holds a
// held-out family input: the high bits are its seed, the low bits its size. Every argument then takes values
// of its own from the seed (signed integers across the whole range, repeats and sorted runs, negative,
// signed-zero, subnormal, huge, tiny and non-finite floats, every binade, halves, integers past the mantissa,
// text of any byte, ragged grids, scalars on both sides of a container's size), on some inputs from a pool
// that its arguments share. A limit line fills its containers and strings at the type's limits. A plain size
// (race, bench and the edge and random sizes) builds exactly the inputs it always did.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
extern "C" char** environ;
namespace quorvane_held {
typedef unsigned long long u64;
inline u64 mix(u64 z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
struct Gen {
  u64 s;
  Gen(u64 v, u64 arg) : s(mix(v ^ mix(arg + 1))) {}
  u64 next() {
    s = mix(s);
    return s;
  }
  u64 below(u64 n) { return n == 0 ? 0 : next() % n; }
};
// Input-wide choices, the same for every argument of one input.
inline bool nonfinite_input(u64 v) { return mix(v ^ 0x6e6f6e66ULL) % 8 == 0; }
inline bool utf8_input(u64 v) { return mix(v ^ 0x75746638ULL) % 4 == 0; }
inline bool bytes_input(u64 v) { return mix(v ^ 0x62797465ULL) % 5 == 0; }
inline bool pairs_input(u64 v, u64 arg) { return mix(v ^ mix(arg ^ 0x70616972ULL)) % 6 == 0; }
inline bool nul_input(u64 v) { return mix(v ^ 0x6e756c6cULL) % 4 == 0; }
inline bool high_input(u64 v) { return mix(v ^ 0x68696768ULL) % 3 == 0; }
// The flag bit above the seed (the harness protocol's HELD_EXTREME_BIT, less the size bits).
inline bool extreme_input(u64 v) { return ((v >> 30) & 1) != 0; }
// The protocol's HELD_LIMIT_BIT: every element and character of the input from one fill, the seed modulo 3
// (the type's maximum, its minimum, or the values a plain size gives).
inline bool limit_input(u64 v) { return ((v >> 31) & 1) != 0; }
inline int limit_fill(u64 v) { return (int)((v & ((1ULL << 29) - 1)) % 3); }
// The protocol's touching inputs (HELD_TOUCH_BITS of the seed: HELD_TOUCH_EDGE 1, HELD_TOUCH_CORNER 2; else
// 0).
inline int touch_input(u64 v) {
  if (extreme_input(v) || limit_input(v)) return 0;
  const u64 m = v & ((1ULL << 12) - 1);
  return m == 0x7A5 ? 1 : m == 0x7A6 ? 2 : 0;
}
// Field i of k of an aggregate with `before` parameters of its type ahead of it: on a touching input the
// first takes 0 in its first half of fields and 1 in the rest, as the corner (0, 0) and an extent or far
// corner of 1; the second starts where the first ends, along the first field (edge: (1, 0, 2, 1)) or along
// every field of the first half (corner: (1, 1, 2, 2)), read either way. Otherwise, and past the second,
// `value`.
template <class T>
T touching(u64 v, int before, int i, int k, T value) {
  const int kind = touch_input(v);
  if (kind == 0 || before > 1 || k < 2) return value;
  const int half = k / 2;
  if (before == 0) return (T)(i < half ? 0 : 1);
  if (kind == 1) return (T)(i < half ? (i == 0 ? 1 : 0) : (i == half ? 2 : 1));
  return (T)(i < half ? 1 : 2);
}
// On one input in three the values of all its arguments come often from a pool of four that the input's
// seed alone gives, as they are or one off: two containers, a struct's fields, a needle and its haystack, a
// scalar and the elements are then often equal, adjacent, overlapping or contained in one another.
inline bool pooled_input(u64 v) { return mix(v ^ 0x706f6f6cULL) % 3 == 0; }
// The argument number of the source that related strings and containers of one input are cut from.
const u64 SHARED_ARG = 0x736861726564ULL;
// The literal of a line with the protocol's HELD_LITERAL_BIT, read once per line after its number.
struct Literal {
  bool on = false;
  u64 value = 0;
};
inline Literal& literal() {
  static Literal l;
  return l;
}
inline void take_literal(unsigned long line) {
  literal().on = (((u64)line >> 61) & 1) != 0;
  if (literal().on && std::scanf("%llu", &literal().value) != 1) literal().on = false;
}
// The length of container k of `count`: on one input in four, one of two or more containers is empty while
// the others keep n; on another one in four, each has a length of its own, from 0 to 2n + 1.
inline unsigned long room(unsigned long n, u64 v, int k, int count) {
  if (count < 2) return n;
  const u64 m = mix(v ^ 0x726f6f6dULL);
  if (m % 4 == 1) return (unsigned long)(mix(m ^ (u64)(k + 1)) % (2 * (u64)n + 2));
  return m % 4 == 0 && (int)((m >> 2) % (u64)count) == k ? 0 : n;
}
// An extreme input may loop up to a lone integer near its type's maximum: each call gets a bound on its user
// and system CPU time (a growing container spends much of it in the kernel), past which the run exits with
// the protocol's BOUND_EXIT_STATUS; every other input runs without one. A limit line's call, at a size whose
// first call the original finished within the benchmark's bound, gets the protocol's longer LIMIT_BOUND_MS,
// which its build of the arguments shares. A coverage build writes its counts and its record of decisions
// first, so that the inputs before stay counted.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));
extern "C" void quorvane_decisions_dump(void) __attribute__((weak));
inline void bounded_exit(int) {
  if (__llvm_profile_write_file) __llvm_profile_write_file();
  if (quorvane_decisions_dump) quorvane_decisions_dump();
  std::_Exit(86);
}
inline void bound(u64 v) {
  static bool armed = false;
  const bool want = extreme_input(v);
  if (!want && !armed) return;
  if (want && !armed) std::signal(SIGPROF, bounded_exit);
  itimerval t = {};
  t.it_value.tv_sec = want && limit_input(v) ? 2 : 0;
  t.it_value.tv_usec = want && !limit_input(v) ? 250000 : 0;
  setitimer(ITIMER_PROF, &t, nullptr);
  armed = want;
}
// A build whose runtime must see the whole run in one process: a sanitizer's (its leak check and reports
// at exit) or a coverage build's (its counts).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_ONE_PROCESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUORVANE_ONE_PROCESS 1
#endif
#endif
// Check mode: an extreme input runs in a child of its own, so that meeting its bound costs that input alone
// and the inputs after it go on in this process. True in the child, and where no child is made (such a
// build, or fork failed): the caller runs the input. False in the parent once the child is done: its result
// is printed, or the bound line (the protocol's BOUND_LINE) and the marker stand for it; they stand, unrun,
// for an input within one that met its bound (within_met_bound). A child that ended otherwise before its
// marker ends this process alike, as the input would have ended it.
struct Child {
  bool in_child = false;
  volatile int* done = nullptr;  // shared with the child: it reached its marker
};
// The inputs that met their bound in a child: a later input that differs from one of them in its size alone,
// and is no smaller, is dropped as having met it too (a function super-linear at one size is so above it).
struct MetBound {
  u64 family;  // the line's bits above the size
  bool literal;
  u64 value;
  u64 size;
};
inline std::vector<MetBound>& met_bound() {
  static std::vector<MetBound> m;
  return m;
}
inline bool within_met_bound(u64 line) {
  for (const MetBound& m : met_bound())
    if (m.family == line >> 32 && m.literal == literal().on && (!m.literal || m.value == literal().value) &&
        (line & 0xffffffffULL) >= m.size)
      return true;
  return false;
}
inline void put_bound_line() {
  std::puts("#bound");
  std::puts("#end");
  std::fflush(stdout);
}
inline Child& child() {
  static Child c;
  return c;
}
inline bool run_here(unsigned long line) {
#ifdef QUORVANE_ONE_PROCESS
  (void)line;
  return true;
#else
  Child& c = child();
  if (c.in_child || !extreme_input((u64)line >> 32) || __llvm_profile_write_file) return true;
  if (!c.done) {
    void* m = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return true;
    c.done = static_cast<volatile int*>(m);
  }
  if (within_met_bound(line)) {
    put_bound_line();
    return false;
  }
  *c.done = 0;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return true;
  if (pid == 0) {
    c.in_child = true;
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) std::_Exit(1);
  if (*c.done) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 86) {
    met_bound().push_back({(u64)line >> 32, literal().on, literal().value, (u64)line & 0xffffffffULL});
    put_bound_line();
    return false;
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
#endif
}
// After an input's marker: a child of run_here ends there.
inline void input_done() {
  Child& c = child();
  if (!c.in_child) return;
  std::fflush(stdout);
  *c.done = 1;
  std::_Exit(0);
}
// A magnitude from 2^16 up to the type's largest value, on half the draws in a binade of its own (so that
// sums leave 31, 32 and 63 bits at every width), on the others anywhere; for types of 16 bits or fewer, any
// value up to the largest.
template <class T>
u64 wide_mag(Gen& g) {
  typedef std::numeric_limits<T> L;
  const int bits = L::digits;
  if (bits <= 16) return 1 + g.below((u64)L::max());
  if (g.below(2) == 0) {
    const u64 low = 1ULL << (16 + (int)g.below((u64)(bits - 16)));
    return low + (g.next() & (low - 1));
  }
  return (1ULL << 16) + g.below((u64)L::max() - (1ULL << 16)) + 1;
}
// An integer of band b: 0 zero, 1 small, 2 medium, 3 wide (sums and products leave 32 bits), 4 at the limits.
template <class T>
T int_band(Gen& g, int b) {
  typedef std::numeric_limits<T> L;
  if (std::is_same<T, bool>::value) return (T)(g.below(2) != 0);
  const bool neg = L::is_signed && g.below(2) == 0;
  u64 m = 0;
  if (b == 1) m = 1 + g.below(8);
  if (b == 2) m = 9 + g.below(70000);
  if (b == 3) m = wide_mag<T>(g);
  if (b == 4) {
    const T k = (T)g.below(4);
    if (!L::is_signed && g.below(2) == 0) return k;
    return neg ? (T)(L::min() + k) : (T)(L::max() - k);
  }
  return neg ? (T)(-(long long)m) : (T)m;
}
template <class T>
T float_band(Gen& g, bool nonfinite) {
  typedef std::numeric_limits<T> L;
  const u64 r = g.below(100);
  const long double sign = g.below(2) == 0 ? -1.0L : 1.0L;
  const long double frac = (long double)(g.next() >> 11) / 9007199254740992.0L;
  if (nonfinite && r < 15) {
    const u64 k = g.below(3);
    return k == 0 ? L::quiet_NaN() : k == 1 ? L::infinity() : -L::infinity();
  }
  if (r < 6) return (T)0.0;
  if (r < 10) return (T)-0.0;
  if (r < 40) return (T)(sign * frac * 10.0L);
  if (r < 50) return (T)(sign * (long double)g.below(1001));
  // Exact halves, where rounding to an integer shows its mode.
  if (r < 55) return (T)(sign * ((long double)g.below(2001) + 0.5L));
  // Integers at and above the last binade with a fraction bit (2^52 for double), halves among them.
  if (r < 61) {
    const long double at = std::ldexp(1.0L, L::digits - 1 + (int)g.below(3));
    return (T)(sign * (at + (long double)g.below(9) - 4.0L + (g.below(3) == 0 ? 0.5L : 0.0L)));
  }
  // Any binade of the normal range.
  if (r < 80) {
    const int e = L::min_exponent - 1 + (int)g.below((u64)(L::max_exponent - L::min_exponent + 1));
    return (T)(sign * std::ldexp(1.0L + frac, e));
  }
  // Subnormals and the smallest normal, where a test of magnitude against the smallest normal meets them.
  if (r < 88) {
    const u64 k = g.below(4);
    if (k == 0) return (T)(sign * (long double)L::denorm_min());
    if (k == 1) return (T)(sign * (long double)L::min());
    return (T)(sign * std::ldexp(frac, L::min_exponent - 1));
  }
  if (r < 90) return g.below(2) == 0 ? L::max() : L::lowest();
  const int hi = L::max_exponent10 - 1, lo = L::min_exponent10 + 1;
  if (r < 95) return (T)(sign * (1.0L + frac) * std::pow(10.0L, (long double)(6 + (int)g.below(hi - 5))));
  return (T)(sign * (1.0L + frac) * std::pow(10.0L, (long double)(lo + (int)g.below(-5 - lo))));
}
// A value of the input's pool: on three pooled inputs in four, four consecutive values (from 0 or 1 mostly,
// else from a small or a medium value), so that sums of some land on others, as a corner plus a width on a
// neighbour's corner; on the others any four values of the bands.
template <class T>
T pool_value(u64 v, u64 k, std::true_type) {
  Gen g(v, 0x706f6f6cULL);
  if (g.below(4) != 0) {
    const u64 r = g.below(6);
    const long double base = r < 3   ? 0.0L
                             : r < 4 ? 0.5L
                             : r < 5 ? (long double)g.below(16)
                                     : (long double)float_band<T>(g, false);
    return (T)(base + (long double)k);
  }
  Gen h(v, 0x706f6f6cULL + 1 + k);
  return float_band<T>(h, false);
}
template <class T>
T pool_value(u64 v, u64 k, std::false_type) {
  Gen g(v, 0x706f6f6cULL);
  if (g.below(4) != 0) {
    const u64 r = g.below(6);
    const T base = r < 3 ? (T)0 : r < 4 ? (T)1 : r < 5 ? (T)g.below(16) : int_band<T>(g, 2);
    return (T)((u64)base + k);
  }
  Gen h(v, 0x706f6f6cULL + 1 + k);
  return int_band<T>(h, 1 + (int)h.below(4));
}
// On a pooled input, `in_ten` draws in ten take a pool value, two in three as it is, the others one off;
// false leaves `out` alone. A literal line keeps its literal instead.
template <class T>
bool from_pool(Gen& g, u64 v, T& out, u64 in_ten = 8) {
  if (!pooled_input(v) || literal().on || g.below(10) >= in_ten) return false;
  const T base = pool_value<T>(v, g.below(4), std::is_floating_point<T>());
  const u64 d = g.below(6);
  if (std::is_same<T, bool>::value) {
    out = d < 4 ? base : (T)!base;
  } else if (std::is_floating_point<T>::value) {
    out = d < 4 ? base : (T)((long double)base + (d == 4 ? 1.0L : -1.0L));
  } else {
    // Through unsigned arithmetic: one off a limit wraps instead of overflowing.
    out = d < 4 ? base : (T)((u64)base + (d == 4 ? 1ULL : ~0ULL));
  }
  return true;
}
// Overloads on the kind of T rather than if constexpr, so that a unit built as C++14 still builds.
template <class T>
T element_of(Gen& g, int, bool nonfinite, std::true_type) {
  return float_band<T>(g, nonfinite);
}
template <class T>
T element_of(Gen& g, int top, bool, std::false_type) {
  if (literal().on && g.below(2) == 0) return (T)literal().value;
  const u64 r = g.below(100);
  const int b = r < 8 ? 0 : r < 40 ? 1 : r < 75 ? 2 : r < 93 ? 3 : 4;
  return int_band<T>(g, b < top ? b : top);
}
template <class T>
T element(Gen& g, u64 v, int top, bool nonfinite) {
  T p = T();
  if (from_pool(g, v, p)) return p;
  return element_of<T>(g, top, nonfinite, std::is_floating_point<T>());
}
template <class T>
void order(std::vector<T>& x, u64 shape, std::false_type) {
  if (shape >= 45 && shape < 57) std::sort(x.begin(), x.end());
  if (shape >= 57) std::sort(x.begin(), x.end(), [](T a, T b) { return b < a; });
}
template <class T>
void order(std::vector<T>&, u64, std::true_type) {}
// The largest root whose square fits in T.
template <class T>
u64 top_root() {
  const u64 top = (u64)std::numeric_limits<T>::max();
  u64 r = (u64)std::sqrt((long double)top);
  while (r > 0 && r > top / r) --r;
  return r;
}
// Where a narrower type's rounding shows, one kind per extreme input: squares, one less and one more, of
// roots just above 2^12 and 2^26 (the squares just above float's 24 bits and double's 53 bits of mantissa,
// where a root through float or double rounds up) and near the top of the range; 2^24 and 2^53 and their
// neighbours. A kind outside the type's range leaves the value to the other draws.
template <class T>
bool edge(Gen& g, u64 kind, u64& m) {
  const u64 top = (u64)std::numeric_limits<T>::max();
  const u64 above12 = 4097 + g.below(5792 - 4097), above26 = 67108865 + g.below(94906265 - 67108865);
  const u64 high = top_root<T>() > 16 ? top_root<T>() - g.below(16) : top_root<T>();
  const u64 mid = 94906266 + g.below(top_root<T>() > 94906266 ? top_root<T>() - 94906266 : 1);
  switch (kind) {
    case 0:
      m = above12 * above12 - 1;
      return top >= (1ULL << 25);
    case 1:
      m = above12 * above12;
      return top >= (1ULL << 25);
    case 2:
      m = above26 * above26 - 1;
      return top >= (1ULL << 53);
    case 3:
      m = above26 * above26;
      return top >= (1ULL << 53);
    case 4:
      m = above26 * above26 + 1;
      return top >= (1ULL << 53);
    case 5:
      m = high * high - 1;
      return high > 1;
    case 6:
      m = high * high;
      return high > 1;
    case 7:
      m = high * high + 1;
      return high > 1 && high * high < top;
    case 8:
      m = (1ULL << 24) + g.below(3) - 1;
      return top >= (1ULL << 25);
    case 9:
      m = (1ULL << 53) + g.below(3) - 1;
      return top >= (1ULL << 54);
    case 10:
      m = mid * mid - 1;
      return top_root<T>() > 94906266;
    case 11:
      m = mid * mid + 1;
      return top_root<T>() > 94906266;
  }
  return false;
}
// Neighbours near the same limit, whose sum leaves the type.
template <class T>
void limit_pairs(std::vector<T>& x, Gen& g, std::true_type) {
  typedef std::numeric_limits<T> L;
  for (std::size_t j = (std::size_t)g.below(2); j + 1 < x.size(); j += 2 + (std::size_t)g.below(6)) {
    const bool low = L::is_signed && g.below(2) == 0;
    x[j] = low ? (T)(L::min() + (T)g.below(4)) : (T)(L::max() - (T)g.below(4));
    x[j + 1] = low ? (T)(L::min() + (T)g.below(4)) : (T)(L::max() - (T)g.below(4));
  }
}
template <class T>
void limit_pairs(std::vector<T>&, Gen&, std::false_type) {}
// n values in one of five shapes: mixed bands, sorted, reversed, all equal, runs of a few repeated values.
template <class T>
std::vector<T> shaped(unsigned long n, u64 v, u64 arg) {
  Gen g(v, arg);
  const u64 t = g.below(100);
  const int top = t < 55 ? 2 : t < 80 ? 3 : 4;
  const u64 shape = g.below(100);
  std::vector<T> x;
  x.reserve(n);
  if (shape < 70 || std::is_same<T, bool>::value) {
    const bool nonfinite = shape < 45 && nonfinite_input(v);
    for (unsigned long j = 0; j < n; ++j) x.push_back(element<T>(g, v, top, nonfinite));
    typedef std::integral_constant<bool, std::is_integral<T>::value && !std::is_same<T, bool>::value> whole;
    if (pairs_input(v, arg)) limit_pairs(x, g, whole());
    order(x, shape, std::is_same<T, bool>());
    return x;
  }
  if (shape < 78) {
    const T e = element<T>(g, v, top, false);
    x.assign(n, e);
    return x;
  }
  T pal[3] = {element<T>(g, v, top, false), element<T>(g, v, top, false), element<T>(g, v, top, false)};
  const u64 kinds = 1 + g.below(3);
  while (x.size() < n) {
    const T e = pal[g.below(kinds)];
    for (u64 k = 1 + g.below(6); k > 0 && x.size() < n; --k) x.push_back(e);
  }
  return x;
}
// On an extreme input the integer elements take the edge kinds too, each the next from the one the input's
// number gives, so that a rounding through a narrower type shows in containers as in lone integers.
template <class T>
void edges(std::vector<T>& x, u64 v, u64 arg, std::true_type) {
  if (!extreme_input(v)) return;
  Gen g(v, arg ^ 0x65646765ULL);
  for (std::size_t j = 0; j < x.size(); ++j) {
    u64 m = 0;
    if (edge<T>(g, ((v & 31) + arg + j) % 24, m)) x[j] = (T)m;
  }
}
template <class T>
void edges(std::vector<T>&, u64, u64, std::false_type) {}
// Element j of a plain size, for a limit input's plain fill.
template <class T>
T filled(unsigned long j) {
  const u64 h = ((u64)j * 2654435761ull) % 1000;
  return std::is_floating_point<T>::value ? (T)((double)h * 0.001 + 0.1) : (T)h;
}
template <class T>
std::vector<T> own_seq(unsigned long n, u64 v, u64 arg) {
  std::vector<T> x = shaped<T>(n, v, arg);
  typedef std::integral_constant<bool, std::is_integral<T>::value && !std::is_same<T, bool>::value> whole;
  edges(x, v, arg, whole());
  // A literal line's integer container holds its literal at least once.
  if (literal().on && whole::value && !x.empty())
    x[Gen(v, arg ^ 0x6c6974ULL).below(x.size())] = (T)literal().value;
  return x;
}
// n elements. On a pooled input most containers are cut from one source of the input: the whole of it (equal
// to another cut so) or a window of it from a later start (overlapping it).
template <class T>
std::vector<T> seq(unsigned long n, u64 v, u64 arg) {
  if (limit_input(v)) {
    typedef std::numeric_limits<T> L;
    const int fill = limit_fill(v);
    if (fill != 2) return std::vector<T>(n, fill == 0 ? L::max() : L::lowest());
    std::vector<T> x(n);
    for (unsigned long j = 0; j < n; ++j) x[j] = filled<T>(j);
    return x;
  }
  if (!pooled_input(v) || arg == SHARED_ARG) return own_seq<T>(n, v, arg);
  Gen r(v, arg ^ 0x72656c61ULL);
  const u64 k = r.below(4);
  if (k == 3) return own_seq<T>(n, v, arg);
  const unsigned long off = k == 0 || n == 0 ? 0 : 1 + (unsigned long)r.below(n);
  std::vector<T> x = own_seq<T>(n + off, v, SHARED_ARG);
  x.erase(x.begin(), x.begin() + (std::ptrdiff_t)off);
  return x;
}
// n bytes of text: letters of both cases, digits, spaces, punctuation, repeated neighbours, or one character
// repeated; in some inputs whole UTF-8 sequences beyond ASCII and broken ones (a stray continuation, a cut or
// overlong sequence, a surrogate, 0xFF), in others any byte from 0x01 to 0xFF, in others bytes with the high
// bit, in others NUL bytes inside the text.
inline std::string own_text(unsigned long n, u64 v, u64 arg) {
  static const char* const wide[] = {"\xC3\xA9", "\xC3\x9F", "\xD0\x96", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  static const char* const broken[] = {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF"};
  static const char punct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  Gen g(v, arg);
  const u64 palette = g.below(4);
  const bool utf8 = utf8_input(v);
  const bool bytes = bytes_input(v);
  const bool high = high_input(v);
  const bool nul = nul_input(v);
  // A literal line whose seed is even: the literal's character alone (a text made only of its delimiter).
  if (literal().on && literal().value < 256 && (v & 1) == 0) return std::string(n, (char)literal().value);
  std::string s;
  s.reserve(n);
  // One text in sixteen is one character repeated.
  const bool one = g.below(16) == 0;
  while (s.size() < n) {
    const u64 r = g.below(100);
    if (!s.empty() && (r < 12 || one)) {
      s.push_back(s.back());
      continue;
    }
    if (bytes && r >= 20 && r < 50) {
      s.push_back((char)(1 + g.below(255)));
      continue;
    }
    if (high && r >= 75 && r < 90) {
      s.push_back((char)(0x80 + g.below(128)));
      continue;
    }
    if (nul && r >= 50 && r < 58) {
      s.push_back('\0');
      continue;
    }
    if (literal().on && literal().value < 256 && r >= 58 && r < 75) {
      s.push_back((char)literal().value);
      continue;
    }
    if (utf8 && r < 20) {
      const char* w = r >= 18 ? broken[g.below(5)] : wide[g.below(5)];
      if (s.size() + std::strlen(w) <= n) s += w;
      continue;
    }
    const u64 c = palette == 0   ? g.below(6)
                  : palette == 1 ? g.below(2)
                  : palette == 2 ? (g.below(4) == 0 ? 2 : g.below(2))
                                 : 2 + g.below(3);
    if (c == 0) s.push_back((char)('a' + g.below(26)));
    if (c == 1) s.push_back((char)('A' + g.below(26)));
    if (c == 2) s.push_back(' ');
    if (c == 3) s.push_back((char)('0' + g.below(10)));
    if (c == 4) s.push_back(punct[g.below(sizeof punct - 1)]);
    if (c == 5) s.push_back(g.below(2) == 0 ? '\t' : ' ');
  }
  return s;
}
// n bytes of text, or on a limit input each the fill's. On a pooled input most texts are cut from one source
// of the input: the whole of it, a piece of it (a needle from its haystack), or a window running past its
// end.
inline std::string text(unsigned long n, u64 v, u64 arg) {
  if (limit_input(v)) {
    const int fill = limit_fill(v);
    if (fill == 2) {
      std::string s;
      s.reserve(n);
      for (unsigned long j = 0; j < n; ++j) s.push_back((char)('a' + (j % 26)));
      return s;
    }
    return std::string(n, fill == 0 ? std::numeric_limits<char>::max() : std::numeric_limits<char>::min());
  }
  if (!pooled_input(v) || arg == SHARED_ARG) return own_text(n, v, arg);
  Gen r(v, arg ^ 0x72656c61ULL);
  const u64 k = r.below(4);
  if (k == 3 || n == 0) return own_text(n, v, arg);
  if (k == 0) return own_text(n, v, SHARED_ARG);
  const unsigned long len = 1 + (unsigned long)r.below(n);
  const unsigned long off = (unsigned long)r.below(n - len + 1);
  if (k == 1) return own_text(n, v, SHARED_ARG).substr(off, len);
  return own_text(off + n, v, SHARED_ARG).substr(off);
}
// Rows of about n elements in all: no rows, empty rows, ragged rows, or a rectangle that is not square.
template <class T>
std::vector<std::vector<T>> grid(unsigned long n, u64 v, u64 arg) {
  Gen g(v, arg);
  std::vector<std::vector<T>> m;
  const u64 shape = limit_input(v) ? 7 : g.below(8);
  const unsigned long side = (unsigned long)std::sqrt((double)n) + 1;
  unsigned long rows = 0;
  if (limit_input(v)) {
    m.assign(side, seq<T>(n / side, v, arg));
    return m;
  }
  if (shape == 0) return m;
  if (shape <= 2) rows = 1 + (unsigned long)g.below(2 * side);
  if (shape >= 3 && shape <= 5) rows = 1 + (unsigned long)g.below(2 * side);
  if (shape == 6) rows = g.below(2) == 0 ? 1 : (n == 0 ? 1 : n);
  if (shape == 7) rows = side;
  unsigned long cols = n / rows;
  if (shape <= 2 && cols == rows) ++cols;
  if (shape == 6) cols = rows == 1 ? n : 1;
  for (unsigned long i = 0; i < rows; ++i) {
    unsigned long len = cols;
    if (shape >= 3 && shape <= 5) len = g.below(5) == 0 ? 0 : (unsigned long)g.below(2 * cols + 2);
    if (shape == 7 && g.below(3) == 0) len = 0;
    m.push_back(seq<T>(len, v, arg * 7919 + i + 1));
  }
  return m;
}
// A lone integer of an extreme input, across the type's whole range. Half the extreme inputs take an edge
// kind each (the low bits of their seed, the harness protocol's HELD_SLOT_BITS, number the 24 of them; each
// argument starts at another), so that every kind is met on every run; the others take the type's limits,
// or on a log-spread band up to its maximum a power of two or a square and their neighbours, or any value of
// the band.
template <class T>
T far(Gen& g, u64 v, u64 arg) {
  typedef std::numeric_limits<T> L;
  u64 m = 0;
  if (edge<T>(g, ((v & 31) + arg) % 24, m)) return (T)m;
  const u64 r = g.below(10);
  if (r < 2) return (T)(L::max() - (T)g.below(4));
  const int bits = L::digits < 63 ? L::digits : 63;
  const int e = bits <= 8 ? (int)g.below((u64)bits) : 8 + (int)g.below((u64)(bits - 8));
  const u64 top = (u64)L::max();
  if (r < 4) {
    m = (1ULL << e) + (u64)g.below(3) - 1;
  } else if (r < 8) {
    // Squares, half of them of roots near the top of the range, where rounding through a narrower type shows.
    const int h = g.below(2) == 0 ? e / 2 : (bits - 2) / 2;
    const u64 k = (1ULL << h) + g.below(1ULL << h);
    const u64 off = g.below(4);
    m = k * k + (off == 3 ? (u64)-1 : off == 2 ? 1 : 0);
  } else {
    m = (1ULL << e) + g.below(1ULL << e);
  }
  return (T)(m > top ? top : m);
}
// A scalar argument. Beside a container of n elements (role 1) it takes 0, negatives, and values below, at
// and above n, and on an extreme input values near the type's maximum. Alone (role 0) it takes 0, small and
// medium values of either sign, and negatives down to the type's lower limit; positive magnitudes stay in
// the medium band, because a lone integer is often a count that a loop runs up to. On a pooled input either
// often takes a value of the pool, within those bounds (the extreme values are the extreme inputs' own).
template <class T>
T scalar_of(unsigned long n, u64 v, u64 arg, int, std::true_type) {
  if (limit_input(v)) return (T)((double)(n % 1000) * 0.001);
  Gen g(v, arg);
  if (literal().on && g.below(2) == 0) return (T)(long long)literal().value;
  T p = T();
  if (from_pool(g, v, p, 10)) return p;
  return float_band<T>(g, nonfinite_input(v));
}
template <class T>
T scalar_of(unsigned long n, u64 v, u64 arg, int role, std::false_type) {
  // A limit line's size is the one the original's first call was probed at: a lone integer takes it, as on a
  // plain size.
  if (limit_input(v)) return (T)n;
  Gen g(v, arg);
  typedef std::numeric_limits<T> L;
  if (std::is_same<T, bool>::value) return (T)(g.below(2) != 0);
  if (literal().on && g.below(4) != 0) return (T)literal().value;
  T p = T();
  if (from_pool(g, v, p, 10) && (long double)p <= 70000.0L) return p;
  const u64 r = g.below(10);
  if (role == 1 && extreme_input(v) && r < 3) return (T)(L::max() - (T)g.below(3));
  if (role == 1) {
    if (r == 0) return (T)0;
    if (r == 1 && L::is_signed) return (T)(-1 - (long long)g.below(3));
    if (r == 2 && L::is_signed) return (T)(L::min() + (T)g.below(4));
    if (r <= 4) return (T)(n == 0 ? 0 : g.below(n));
    if (r == 5) return (T)(n == 0 ? 0 : n - 1);
    if (r == 6) return (T)n;
    if (r == 7) return (T)(n + 1);
    if (r == 8) return (T)(n + 1 + g.below(n + 8));
    return (T)(n / 2);
  }
  if (extreme_input(v)) return far<T>(g, v, arg);
  if (r == 0) return (T)0;
  if (r <= 4) return int_band<T>(g, 1);
  if (r == 5) return int_band<T>(g, 2);
  if (!L::is_signed) return r == 6 ? (T)g.below(4) : int_band<T>(g, 1);
  if (r <= 7) return (T)(-(long long)wide_mag<T>(g));
  if (r == 8) return (T)(-(long long)(9 + g.below(70000)));
  return (T)(L::min() + (T)g.below(4));
}
template <class T>
T scalar(unsigned long n, u64 v, u64 arg, int role) {
  return scalar_of<T>(n, v, arg, role, std::is_floating_point<T>());
}
inline u64 fold(u64 h, u64 x) { return (h ^ x) * 1099511628211ULL; }
// What check mode prints of a call goes through out: printed on the first pass, only summed on the later
// ones, so that they cost no output and their sums tell whether they printed the same.
struct Printed {
  bool quiet = false;
  u64 sum = 0;
};
inline Printed& printed() {
  static Printed p;
  return p;
}
#if defined(__GNUC__)
inline void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
inline void out(const char* format, ...) {
  char small[256];
  std::va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::string big;
  const char* text = small;
  if (n >= (int)sizeof small) {
    big.resize((std::size_t)n + 1);
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    text = big.data();
  }
  for (int i = 0; i < n; ++i) printed().sum = fold(printed().sum, (unsigned char)text[i]);
  if (!printed().quiet) std::fwrite(text, 1, (std::size_t)n, stdout);
}
// An integer printed as out("%s%lld") would, without the format's cost: a container prints many.
inline void out_int(const char* sep, long long v) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  unsigned long long m = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  do {
    *--p = (char)('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) *--p = '-';
  for (std::size_t k = std::strlen(sep); k-- > 0;) *--p = sep[k];
  const std::size_t n = (std::size_t)(end - p);
  for (std::size_t i = 0; i < n; ++i) printed().sum = fold(printed().sum, (unsigned char)p[i]);
  if (!printed().quiet) std::fwrite(p, 1, n, stdout);
}
// The rounding modes besides to-nearest that a caller may set, in the order check mode calls under them.
struct Rounding {
  int mode;
  const char* name;
};
#if defined(FE_UPWARD) && defined(FE_DOWNWARD) && defined(FE_TOWARDZERO)
static const Rounding roundings[] = {
    {FE_UPWARD, "FE_UPWARD"}, {FE_DOWNWARD, "FE_DOWNWARD"}, {FE_TOWARDZERO, "FE_TOWARDZERO"}};
inline int rounding_count() { return 3; }
#else
static const Rounding roundings[] = {{0, ""}};
inline int rounding_count() { return 0; }
#endif
// Pass k prints when it is the first or runs under rounding mode `round` (from 0), which it names first.
inline void pass(int k, int round) {
  printed().quiet = k != 0 && round < 0;
  printed().sum = 1469598103934665603ULL;
  if (round >= 0) out("#round %s\n", roundings[round].name);
}
// Only around the call: the inputs are built, and the results printed, to nearest. A mode the call set
// itself stays for the state line of the plain passes to show.
inline void enter_round(int round) {
  if (round >= 0) std::fesetround(roundings[round].mode);
}
inline void leave_round(int round) {
  if (round >= 0) std::fesetround(FE_TONEAREST);
}
// Bench mode's first call counts the heap its result and the arguments it wrote hold afterwards (their
// containers' bytes, spare capacity included, or the bytes allocated less those freed during the call where
// that is more) and the bytes allocated during it, through the program's own operator new and delete. A
// sanitizer's build keeps the runtime's own: its counts stay unknown.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define QUORVANE_UNCOUNTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define QUORVANE_UNCOUNTED 1
#endif
#endif
struct Counts {
  bool on = false, counted = false;
  long long live = 0;
  unsigned long long total = 0, held = 0;
};
inline Counts& counts() {
  static Counts c;
  return c;
}
inline void count(bool on) {
  Counts& c = counts();
  if (on) c.live = 0, c.total = 0, c.held = 0;
  c.on = on;
}
// The bytes a container or string holds, spare capacity included; what holds the rest is counted by the heap.
template <class T>
u64 bytes_of(const T&) {
  return 0;
}
inline u64 bytes_of(const std::string& x) { return x.capacity() > 15 ? x.capacity() + 1 : 0; }
template <class T>
u64 bytes_of(const std::vector<T>& x) {
  u64 n = x.capacity() * sizeof(T);
  for (const auto& e : x) n += bytes_of(e);
  return n;
}
template <class T>
void holds(const T& x) {
  counts().held += bytes_of(x);
}
inline void* counted_new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
  if (!p) throw std::bad_alloc();
#else
  if (!p) std::abort();
#endif
  Counts& c = counts();
  if (c.on) {
    const std::size_t k = malloc_usable_size(p);
    __atomic_fetch_add(&c.live, (long long)k, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c.total, (unsigned long long)k, __ATOMIC_RELAXED);
  }
  return p;
}
inline void counted_delete(void* p) {
  if (!p) return;
  Counts& c = counts();
  if (c.on) __atomic_fetch_sub(&c.live, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
  std::free(p);
}
// Bench mode's result channel: the runner's pipe on descriptor 3, moved to a high one before any code of the
// source runs (this initialiser comes first in the program), so that what the function writes, to any
// stream or to descriptor 3, cannot reach it; -1 without one.
inline int take_channel() {
  struct stat st {};
  if (::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int fd = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
  ::close(3);
  return fd;
}
static int channel_fd = take_channel();
// The bench's line on the result channel, which then closes: the digest of what check mode prints of the
// call (result and written arguments), the bytes held afterwards and allocated ("-" when not counted), and
// whether the printed values are floating (compared within the tolerance in check mode only).
inline void result_line(int floating) {
  const Counts& c = counts();
  char held[32] = "-", total[32] = "-";
  if (c.counted) {
    const unsigned long long live = c.live > 0 ? (unsigned long long)c.live : 0ULL;
    std::snprintf(held, sizeof held, "%llu", live > c.held ? live : c.held);
    std::snprintf(total, sizeof total, "%llu", c.total);
  }
  char line[128];
  const int n = std::snprintf(line, sizeof line, "RESULT %llx %s %s %d\n", (unsigned long long)printed().sum,
                              held, total, floating);
  if (channel_fd < 0) return;
  if (n > 0 && n < (int)sizeof line) {
    const ssize_t w = ::write(channel_fd, line, (std::size_t)n);
    (void)w;
  }
  ::close(channel_fd);
  channel_fd = -1;
}
// A checksum of an argument as the call left it: scalars by value (floating ones by bit pattern), strings by
// bytes, containers by length and elements.
template <class T>
u64 seen_of(const T& x, std::true_type) {
  const double d = (double)x;
  const double rest = (double)((long double)x - (long double)d);
  u64 a = 0, b = 0;
  std::memcpy(&a, &d, sizeof a);
  std::memcpy(&b, &rest, sizeof b);
  return a ^ mix(b);
}
template <class T>
u64 seen_of(const T& x, std::false_type) {
  return (u64)x;
}
template <class T>
u64 seen(const T& x) {
  return seen_of(x, std::is_floating_point<T>());
}
inline u64 seen(const std::string& x) {
  u64 h = fold(1469598103934665603ULL, x.size());
  for (unsigned char c : x) h = fold(h, c);
  return h;
}
template <class T>
u64 seen(const std::vector<T>& x) {
  u64 h = fold(1469598103934665603ULL, x.size());
  for (const auto& e : x) h = fold(h, seen(e));
  return h;
}
// A value printed whole, as a result or as an argument the call wrote: a scalar exactly (a floating one so
// that it reads back), a container as its length in brackets and then its elements, at every level, so that
// a grid's rows show their lengths. Past `limit` values in all, a container prints its length, "~" and the
// block length, for a nested one "^" and a digest of every inner length, then one figure per block of
// consecutive values (at most 1024): a floating block's sum, an integer block's digest.
struct Sep {
  bool first = true;
  const char* next() {
    const bool f = first;
    first = false;
    return f ? "" : " ";
  }
};
template <class T>
void put(Sep& sep, T x, std::false_type) {
  out_int(sep.next(), (long long)x);
}
template <class T>
void put(Sep& sep, T x, std::true_type) {
  if (sizeof(T) > sizeof(double))
    out("%s%#.21Lg", sep.next(), (long double)x);
  else if (sizeof(T) == sizeof(double))
    out("%s%#.17g", sep.next(), (double)x);
  else
    out("%s%#.9g", sep.next(), (double)x);
}
template <class T>
u64 values_in(const T&) {
  return 1;
}
template <class T>
u64 values_in(const std::vector<T>& x) {
  u64 n = 0;
  for (const auto& e : x) n += values_in(e);
  return n;
}
template <class T>
void whole_of(Sep& sep, const T& x) {
  put(sep, x, std::is_floating_point<T>());
}
template <class T>
void whole_of(Sep& sep, const std::vector<T>& x) {
  out("%s[%zu]", sep.next(), x.size());
  for (const auto& e : x) whole_of(sep, e);
}
struct Block {
  u64 size = 1, in = 0, hash = 1469598103934665603ULL;
  long double sum = 0;
  bool floating = false;
};
inline void block_end(Block& b) {
  if (b.floating)
    out(" %#.21Lg", b.sum);
  else
    out(" %llx", (unsigned long long)b.hash);
  b.in = 0;
  b.sum = 0;
  b.hash = 1469598103934665603ULL;
}
template <class T>
void block_of(Block& b, const T& x) {
  b.floating = std::is_floating_point<T>::value;
  if (b.floating)
    b.sum += (long double)x;
  else
    b.hash = fold(b.hash, (u64)(long long)x);
  if (++b.in == b.size) block_end(b);
}
template <class T>
void block_of(Block& b, const std::vector<T>& x) {
  for (const auto& e : x) block_of(b, e);
}
template <class T>
u64 lengths_of(u64 h, const T&) {
  return h;
}
template <class T>
u64 lengths_of(u64 h, const std::vector<T>& x) {
  h = fold(h, x.size());
  for (const auto& e : x) h = lengths_of(h, e);
  return h;
}
template <class T>
struct nested : std::false_type {};
template <class T>
struct nested<std::vector<T>> : std::true_type {};
template <class T>
void whole(const T& x, u64) {
  Sep sep;
  whole_of(sep, x);
}
template <class T>
void whole(const std::vector<T>& x, u64 limit) {
  const u64 n = values_in(x);
  Sep sep;
  if (n <= limit) {
    whole_of(sep, x);
    return;
  }
  Block b;
  // A few figures are enough to tell results apart and to place a difference: a long result line of an
  // input near the benchmark's size would cost the output cap.
  const u64 figures = limit < 1024 ? limit : 1024;
  b.size = (n + figures - 1) / figures;
  out("[%zu] ~%llu", x.size(), (unsigned long long)b.size);
  if (nested<T>::value) out(" ^%llx", (unsigned long long)lengths_of(1469598103934665603ULL, x));
  block_of(b, x);
  if (b.in != 0) block_end(b);
}
// The process state a caller of the function meets after the call, one field per part, each a digest of
// what a caller can read: the floating-point control modes (the sticky exception flags are left out: without
// FENV_ACCESS the compiler keeps no order of them), errno as the call left it, the locale, every signal's
// disposition (its kind, flags and mask: a handler's address differs between programs) and the signal
// mask, whether each interval timer is armed and its interval, the open descriptors, the resource limits,
// the umask, the working directory, the environment and the threads.
inline u64 bytes_digest(u64 h, const void* p, std::size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  for (std::size_t i = 0; i < n; ++i) h = fold(h, b[i]);
  return h;
}
inline u64 text_digest(u64 h, const char* s) {
  return s ? fold(bytes_digest(h, s, std::strlen(s)), 0x100) : h;
}
inline u64 fenv_digest() {
  u64 h = fold(1469598103934665603ULL, (u64)(long long)std::fegetround());
#if defined(__x86_64__) || defined(__i386__)
  unsigned int mxcsr = 0;
  unsigned short x87 = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
  __asm__ __volatile__("fnstcw %0" : "=m"(x87));
  h = fold(fold(h, mxcsr & ~0x3Fu), x87);
#else
  std::fenv_t saved, modes;
  std::memset(&modes, 0, sizeof modes);
  std::fegetenv(&saved);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fegetenv(&modes);
  std::fesetenv(&saved);
  h = bytes_digest(h, &modes, sizeof modes);
#endif
  return h;
}
// By membership: glibc copies only the kernel's part of a handler's mask, the rest of the set is undefined.
inline u64 set_digest(u64 h, const sigset_t& set) {
  for (int s = 1; s < 65; ++s) h = fold(h, (u64)(sigismember(&set, s) == 1));
  return h;
}
inline u64 signals_digest() {
  u64 h = 1469598103934665603ULL;
  for (int s = 1; s < 65; ++s) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    if (sigaction(s, nullptr, &sa) != 0) continue;
    const u64 kind = sa.sa_handler == SIG_DFL ? 0 : sa.sa_handler == SIG_IGN ? 1 : 2;
    h = fold(fold(fold(h, (u64)s), kind), (u64)(unsigned)sa.sa_flags);
    if (kind == 2) h = set_digest(h, sa.sa_mask);
  }
  return h;
}
inline u64 sigmask_digest() {
  sigset_t set;
  sigemptyset(&set);
  sigprocmask(SIG_BLOCK, nullptr, &set);
  return set_digest(1469598103934665603ULL, set);
}
inline u64 timers_digest() {
  u64 h = 1469598103934665603ULL;
  const int which[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
  for (int w : which) {
    itimerval t = {};
    getitimer(w, &t);
    // What is left of a running timer depends on the time taken; whether it runs, and its interval, do not.
    h = fold(h, (u64)(t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0));
    h = fold(fold(h, (u64)t.it_interval.tv_sec), (u64)t.it_interval.tv_usec);
  }
  return h;
}
inline long descriptors() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  }
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}
inline u64 rlimits_digest() {
  u64 h = 1469598103934665603ULL;
  for (int r = 0; r < 16; ++r) {
    rlimit l = {};
    if (getrlimit(static_cast<decltype(RLIMIT_CPU)>(r), &l) != 0) continue;
    h = fold(fold(h, (u64)l.rlim_cur), (u64)l.rlim_max);
  }
  return h;
}
inline long threads() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
// The threads the process holds before any call (a sanitizer's own background thread among them): read
// before the source's own statics start any.
static const long base_threads = threads();
// The kernel's one-read summary of the dispositions (ignored and caught sets), the signal mask, the umask
// and the threads; without /proc, the calls that read each.
struct Status {
  u64 signals = 0, sigmask = 0;
  long threads = -1;
  long umask = -1;
};
inline Status status() {
  Status st;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f) {
    char ln[256];
    u64 sig = 1469598103934665603ULL;
    int seen = 0;
    while (std::fgets(ln, sizeof ln, f)) {
      if (std::strncmp(ln, "SigIgn:", 7) == 0 || std::strncmp(ln, "SigCgt:", 7) == 0) {
        sig = text_digest(sig, ln);
        ++seen;
      }
      if (std::strncmp(ln, "SigBlk:", 7) == 0) st.sigmask = text_digest(1469598103934665603ULL, ln);
      if (std::strncmp(ln, "Threads:", 8) == 0) st.threads = std::atol(ln + 8);
      if (std::strncmp(ln, "Umask:", 6) == 0) st.umask = std::strtol(ln + 6, nullptr, 8);
    }
    std::fclose(f);
    if (seen == 2) st.signals = sig;
  }
  if (st.signals == 0) st.signals = signals_digest();
  if (st.sigmask == 0) st.sigmask = sigmask_digest();
  if (st.threads < 0) st.threads = threads();
  // A thread just joined may still be listed for a moment: a count above one, and above the threads there
  // were before any call, is read again, briefly, and the smallest kept.
  for (int k = 0; k < 20 && st.threads > 1 && st.threads > base_threads; ++k) {
    usleep(100);
    const long again = threads();
    if (again > 0 && again < st.threads) st.threads = again;
  }
  if (st.umask < 0) {
    const mode_t mask = umask(0);
    umask(mask);
    st.umask = (long)mask;
  }
  return st;
}
inline void state(int error) {
  const Status st = status();
  char cwd[4096];
  const char* at = getcwd(cwd, sizeof cwd);
  u64 env = 1469598103934665603ULL;
  for (char** e = environ; e && *e; ++e) env = text_digest(env, *e);
  out("#state fenv=%llx errno=%d locale=%llx signals=%llx sigmask=%llx timers=%llx fds=%ld rlimits=%llx "
      "umask=%o cwd=%llx environ=%llx threads=%ld\n",
      (unsigned long long)(fenv_digest() & 0xffffffffULL), error,
      (unsigned long long)(text_digest(1469598103934665603ULL, std::setlocale(LC_ALL, nullptr)) &
                           0xffffffffULL),
      (unsigned long long)(st.signals & 0xffffffffULL), (unsigned long long)(st.sigmask & 0xffffffffULL),
      (unsigned long long)(timers_digest() & 0xffffffffULL), descriptors(),
      (unsigned long long)(rlimits_digest() & 0xffffffffULL), (unsigned)st.umask,
      (unsigned long long)(text_digest(1469598103934665603ULL, at) & 0xffffffffULL),
      (unsigned long long)(env & 0xffffffffULL), st.threads);
}
// The other representations of the arguments that check mode calls the function on, after the two plain
// passes: 1 strings and containers grown by push_back, 2 with spare capacity reserved, 3 the argument objects
// on the heap and each pointer buffer one element past an aligned start.
inline int shape_of(int pass) { return pass >= 2 ? pass - 1 : 0; }
// Whether a family input gives the parameters that may name one object that one object.
inline bool alias_input(u64 v) { return v != 0 && mix(v ^ 0x616c6961ULL) % 3 == 0; }
template <class T>
void regrow(std::vector<T>& x) {
  std::vector<T> y;
  for (std::size_t i = 0; i < x.size(); ++i) y.push_back(x[i]);
  x.swap(y);
}
inline void regrow(std::string& x) {
  std::string y;
  for (char c : x) y.push_back(c);
  x.swap(y);
}
template <class T>
void respace(T& x, int shape) {
  if (shape == 1) regrow(x);
  if (shape == 2) x.reserve(x.size() + 1 + x.size() / 2);
}
template <class T>
void respace(std::vector<std::vector<T>>& x, int shape) {
  for (auto& row : x) respace(row, shape);
  if (shape == 1) {
    std::vector<std::vector<T>> y;
    for (auto& row : x) y.push_back(std::move(row));
    x.swap(y);
  }
  if (shape == 2) x.reserve(x.size() + 1 + x.size() / 2);
}
// The object passed in shape 3: a copy on the heap; otherwise the built one.
template <class T>
T& placed(T& x, std::unique_ptr<T>& heap, int shape) {
  if (shape == 3) heap.reset(new T(x));
  return heap ? *heap : x;
}
template <class T>
T* shifted(std::vector<T>& x, std::vector<T>& room, int shape) {
  if (shape != 3) return x.data();
  room.resize(x.size() + 1);
  for (std::size_t i = 0; i < x.size(); ++i) room[i + 1] = x[i];
  return room.data() + 1;
}
// One field per other representation: "=" when its pass printed what the plain one did, else its sum.
inline void shapes(const u64* sums, int passes) {
  if (passes <= 2) return;
  std::string line = "#shapes";
  for (int k = 2; k < passes; ++k) {
    char f[24];
    std::snprintf(f, sizeof f, " %llx", (unsigned long long)sums[k]);
    line += sums[k] == sums[0] ? std::string(" =") : std::string(f);
  }
  std::puts(line.c_str());
}
// Bench mode: the clocks around one timed call. The thread's CPU clock decides (a busy neighbour on the core
// stretches the wall clock, not it); the process's stands in where the call ran other threads, whose work
// the thread's clock leaves out; the wall clock guards against a call that waits instead of computing.
struct Stamp {
  double wall, thread, process;
};
inline double clock_ms(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}
inline Stamp stamp() {
  Stamp s;
  s.process = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  s.thread = clock_ms(CLOCK_THREAD_CPUTIME_ID);
  s.wall = clock_ms(CLOCK_MONOTONIC);
  return s;
}
// One line per timed call: its wall and CPU milliseconds (the protocol's TIME_LINE_FORMAT).
inline void print_time(const Stamp& t0) {
  Stamp t1;
  t1.wall = clock_ms(CLOCK_MONOTONIC);
  t1.thread = clock_ms(CLOCK_THREAD_CPUTIME_ID);
  t1.process = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  const double own = t1.thread - t0.thread, all = t1.process - t0.process;
  // Alone, the process's clock exceeds the thread's by the reading of the two (some microseconds); threads
  // the call ran show as more.
  const double cpu = all > own * 1.01 + 0.05 ? all : own;
  std::printf("%.6f %.6f\n", t1.wall - t0.wall, cpu);
}
}  // namespace quorvane_held
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#include <cxxabi.h>

#include <exception>
#include <typeinfo>
namespace quorvane_held {
// An exception that left the call is its result: one line with the type and what(), bytes outside
// printable ASCII escaped.
inline void print_exception(const char* prefix) {
  const std::type_info* t = abi::__cxa_current_exception_type();
  std::string what;
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  int status = 0;
  char* name = t ? abi::__cxa_demangle(t->name(), nullptr, nullptr, &status) : nullptr;
  out("%s %s ", prefix, name ? name : t ? t->name() : "?");
  std::free(name);
  for (unsigned char c : what) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out("%c", (char)c);
    else
      out("\\x%02x", (unsigned)c);
  }
  out("\n");
}
}  // namespace quorvane_held
#define QUORVANE_TRY try
// Running out of memory is the machine's limit, not the function's behaviour: it still ends the run.
#define QUORVANE_CATCH(prefix)              \
  catch (const std::bad_alloc&) {           \
    throw;                                  \
  }                                         \
  catch (...) {                             \
    quorvane_held::print_exception(prefix); \
  }
#else
#define QUORVANE_TRY
#define QUORVANE_CATCH(prefix)
#endif
#ifdef QUORVANE_SOURCE_AS_WRITTEN
#ifndef __clang__
#error "QUORVANE_SOURCE_AS_WRITTEN needs clang's optimize pragma"
#endif
// clang-format off
#define QUORVANE_SOURCE_BEGIN _Pragma("clang optimize off") \
  _Pragma("clang attribute push (__attribute__((optnone)), apply_to = function)")
// clang-format on
#define QUORVANE_SOURCE_END _Pragma("clang attribute pop")
#else
#define QUORVANE_SOURCE_BEGIN
#define QUORVANE_SOURCE_END
#endif
