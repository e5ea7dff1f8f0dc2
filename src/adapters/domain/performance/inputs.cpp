#include "adapters/domain/performance/inputs.hpp"

#include <cstdint>
#include <random>

#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"

namespace quorvane::adapters::performance {

namespace {

// The standard distributions differ between standard libraries; these mappings do not.
double uniform_real(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

long long uniform_int(std::mt19937_64& g, long long lo, long long hi) {
  const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
  // Rejection keeps every value equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  std::uint64_t x = g();
  while (x >= limit) x = g();
  return lo + static_cast<long long>(x % span);
}

// The large sizes and the family inputs come from streams of their own, so that adding them leaves values()
// unchanged.
constexpr std::uint64_t LARGE_STREAM = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t FAMILY_STREAM = 0xD1B54A32D192ED03ULL;

}  // namespace

HeldOutInputs::HeldOutInputs(const engine::Config& config)
    : config_(config), seed_(config.seed), fuzz_(config.fuzz_inputs < 0 ? 0 : config.fuzz_inputs) {}

std::vector<long long> HeldOutInputs::values() const {
  std::vector<long long> out(EDGES.begin(), EDGES.end());
  if (fuzz_ == 0) return out;
  out.reserve(out.size() + static_cast<std::size_t>(fuzz_));
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_));
  for (long long i = 0; i < fuzz_; ++i) {
    if (uniform_real(g) < 0.85) {
      out.push_back(uniform_int(g, 0, 300));
    } else {
      out.push_back(uniform_int(g, 301, 8192));
    }
  }
  return out;
}

std::string HeldOutInputs::as_stdin() const {
  std::string out;
  for (long long v : values()) {
    out += std::to_string(v);
    out += '\n';
  }
  return out;
}

std::vector<long long> HeldOutInputs::large_values() const {
  constexpr long long top = runtime::DEFAULT_BENCH_N;
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ LARGE_STREAM);
  std::vector<long long> out;
  for (int i = 0; i < 4; ++i) out.push_back(uniform_int(g, 65537, top));
  out.push_back(top);
  return out;
}

std::vector<long long> HeldOutInputs::family_values() const {
  constexpr int bits = runtime::harness_protocol::HELD_SIZE_BITS;
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ FAMILY_STREAM);
  const long long count = 10 + fuzz_ / 2;
  std::vector<long long> out;
  out.reserve(static_cast<std::size_t>(count + SMALL_INPUTS + EXTREME_INPUTS));
  for (long long i = 0; i < count; ++i) {
    // Mostly small sizes, where the family's shapes show; empty and single elements among them.
    const double band = uniform_real(g);
    long long n = 0;
    if (band < 0.10) {
      n = uniform_int(g, 0, 1);
    } else if (band < 0.65) {
      n = uniform_int(g, 2, 64);
    } else if (band < 0.95) {
      n = uniform_int(g, 65, 300);
    } else {
      n = uniform_int(g, 301, 4096);
    }
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    out.push_back(static_cast<long long>(static_cast<std::uint64_t>(family_seed) << bits) | n);
  }
  // Few elements, where a rewrite's special cases for short inputs lie.
  for (int i = 0; i < SMALL_INPUTS; ++i) {
    const long long n = uniform_int(g, 0, 4);
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    out.push_back(static_cast<long long>(static_cast<std::uint64_t>(family_seed) << bits) | n);
  }
  // Last, so that an original that loops up to a lone integer's value costs nothing else but these: the
  // harness bounds them on its own, and an input the original can't finish there is dropped.
  constexpr std::uint64_t extreme = std::uint64_t{1} << runtime::harness_protocol::HELD_EXTREME_BIT;
  for (int i = 0; i < EXTREME_INPUTS; ++i) {
    const long long n = uniform_int(g, 0, 16);
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    out.push_back(static_cast<long long>(extreme | (static_cast<std::uint64_t>(family_seed) << bits)) | n);
  }
  return out;
}

}  // namespace quorvane::adapters::performance
