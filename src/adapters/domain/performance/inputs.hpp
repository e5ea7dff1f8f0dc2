// The held-out sizes the differential test feeds a function before and after a rewrite: ten fixed edge sizes,
// then seeded random ones, separately a few seeded large sizes up to the benchmark size, and seeded family
// inputs whose values the harness draws from a per-input seed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/ports.hpp"
#include "runtime/bench_runner.hpp"

namespace quorvane::adapters::performance {

// The largest family seed: the seed and the size bits together stay below the protocol's literal bit.
inline constexpr long long FAMILY_SEED_MAX = (1LL << 29) - 1;

// How many held-out family inputs at the end of the list take the extreme values of a lone integer.
inline constexpr int EXTREME_INPUTS = 24;
// How many held-out family inputs before them have sizes of 0 to 4.
inline constexpr int SMALL_INPUTS = 64;
// At most this many literal inputs.
inline constexpr int LITERAL_INPUTS = 48;
// How many held-out family inputs have sizes above 4096 (up to the largest edge size).
inline constexpr int WIDE_FAMILY_INPUTS = 8;
// The largest size the limit lines are probed up to (the benchmark's largest size doubled three times: each
// limit line costs a build and two calls at its size), and at most this many of them taken from the sources'
// literals.
inline constexpr long long LIMIT_PROBE_TOP = runtime::DEFAULT_BENCH_N * 8LL;
inline constexpr int LITERAL_SIZES = 8;

// The fixed edge sizes, in order.
inline constexpr std::array<long long, 10> EDGES = {0, 1, 2, 3, 5, 8, 16, 64, 1000, 65536};

// Deterministic sizes for check mode: the same seed and count always give the same lists.
class HeldOutInputs : public engine::HeldOutInputs {
 public:
  // Reads `seed` and `fuzz_inputs` (a negative count counts as 0).
  explicit HeldOutInputs(const engine::Config& config);

  // The edge sizes, then `fuzz` random sizes: about 85 in 100 from 0 to 300, the rest from 301 to 8192.
  std::vector<long long> values() const;

  // values(), one decimal per line, each line ending with a line feed.
  std::string as_stdin() const;

  // Four seeded sizes from 65537 (or `top`, when smaller) to `top`, then `top` itself: `top` is the size the
  // performance oracle times, so that the check also covers it.
  std::vector<long long> large_values(long long top = runtime::DEFAULT_BENCH_N) const;

  // 10 + fuzz / 2 held-out family inputs after all of the above: each line holds a seed above the size bits
  // of the harness protocol and a size (mostly 0 to 300, a few up to 4096) below them. From the seed the
  // harness gives every argument values of its own (signed bands up to the type's limits, repeats, sorted and
  // equal runs, special floats, mixed text, ragged grids, scalars around a container's size, one of two or
  // more containers empty or of independent lengths, neighbours whose sum overflows, any ASCII byte, NUL
  // bytes and broken UTF-8 in text). Then SMALL_INPUTS of sizes 0 to 4, and EXTREME_INPUTS more, of sizes 0
  // to 16, with the protocol's extreme bit set: a lone integer takes values across its type's whole range
  // (its limits, powers of two and squares and their neighbours, log-spread bands), and each call there has
  // the harness's CPU bound.
  std::vector<long long> family_values() const;

  // WIDE_FAMILY_INPUTS family inputs of sizes from 4097 to 65536, where a rewrite's path for long inputs
  // lies.
  std::vector<long long> wide_family_values() const;

  // The check lines of the integer and character literals of `original` and `rewrite` and their neighbours
  // (+-1), at most LITERAL_INPUTS, each a bounded family line of a size from 1 to 8 with the protocol's
  // literal bit, a blank and the value, which the integer and character arguments take in every role they
  // fit.
  std::vector<std::string> literal_lines(std::string_view original, std::string_view rewrite) const;

  // Bounded limit lines (the protocol's limit and extreme bits) up to `top`, the largest size whose first
  // call the original finishes within the benchmark's bound: at `top` with each of the three fills (plain
  // values, every element at its type's maximum, at its minimum); then with plain values the
  // sizes that the integer literals of both sources give above 300 and up to `top`, at most LITERAL_SIZES of
  // them: a literal L and L + 1, and 2^L and 2^L + 1 where L is a shift count. The harness's bound and the
  // memory cap drop those the original cannot finish.
  std::vector<std::string> limit_lines(long long top, std::string_view original,
                                       std::string_view rewrite) const;

  const engine::Config& config() const noexcept { return config_; }
  long long seed() const noexcept { return seed_; }
  long long fuzz() const noexcept { return fuzz_; }

 private:
  engine::Config config_;
  long long seed_ = 0;
  long long fuzz_ = 0;
};

}  // namespace quorvane::adapters::performance
