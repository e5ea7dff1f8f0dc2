// The held-out sizes the differential test feeds a function before and after a rewrite: ten fixed edge sizes,
// then seeded random ones, and separately a few seeded large sizes up to the benchmark size.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::performance {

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

  // Four seeded sizes from 65537 to the benchmark size, then the benchmark size itself: the sizes the
  // performance oracle times, so that the check also covers them.
  std::vector<long long> large_values() const;

  const engine::Config& config() const noexcept { return config_; }
  long long seed() const noexcept { return seed_; }
  long long fuzz() const noexcept { return fuzz_; }

 private:
  engine::Config config_;
  long long seed_ = 0;
  long long fuzz_ = 0;
};

}  // namespace quorvane::adapters::performance
