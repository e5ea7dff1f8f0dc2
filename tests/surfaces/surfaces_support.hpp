// Verdict builders and golden-text comparison shared by the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ports.hpp"
#include "engine/records.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/cli/render.hpp"

namespace quorvane::testutil {

// A transform with a name and, optionally, the function it targets; it never rewrites anything.
class NamedTransform : public engine::Transform {
 public:
  // Leaving out func makes target_func() answer nullopt, which is how a test builds a transform
  // tied to no function.
  explicit NamedTransform(std::optional<std::string> name, std::optional<std::string> func = std::nullopt)
      : Transform(std::move(name)), func_(std::move(func)) {}
  std::optional<std::string> target_func() const override { return func_; }
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string&) const override {
    return std::nullopt;
  }

 private:
  std::optional<std::string> func_;
};

// Copies of the candidate share one transform through the shared_ptr, and the contract is left
// empty.
inline engine::Candidate candidate(std::string name, std::optional<std::string> func = std::nullopt,
                                   std::string rationale = "") {
  return engine::Candidate{.transform = std::make_shared<NamedTransform>(std::move(name), std::move(func)),
                           .contract = {},
                           .rationale = std::move(rationale)};
}

// The pass flag is derived from the rung, so rung(0) is a failed verdict and rung(1) a passed one.
inline engine::CorrectnessVerdict rung(int r, std::string sanitizer = "clean") {
  return engine::CorrectnessVerdict{
      .rung = r, .passed = r > 0, .witness = {.inputs_run = 1012, .sanitizer = std::move(sanitizer)}};
}

// A figure that is not given stays out of the vector instead of being stored as zero: perf(1.5,
// std::nullopt) holds "p50" and no "p50_delta_pct". The pareto flag is taken as given and not
// checked against the delta.
inline engine::PerfVerdict perf(std::optional<double> p50, std::optional<double> delta, bool pareto = true) {
  engine::PerfVerdict p{.pareto_pass = pareto, .samples = 7, .reason = ""};
  if (p50) p.vector["p50"] = *p50;
  if (delta) p.vector["p50_delta_pct"] = *delta;
  return p;
}

// The test's colour decision for the render switch, restored afterwards.
class ColorScope {
 public:
  // The current colour is read in the initialiser, before set_color replaces it; in the other
  // order the destructor would restore the new colour.
  explicit ColorScope(surfaces::help::Color c) : old_(surfaces::cli::color()) { surfaces::cli::set_color(c); }
  ~ColorScope() { surfaces::cli::set_color(old_); }
  ColorScope(const ColorScope&) = delete;
  ColorScope& operator=(const ColorScope&) = delete;

 private:
  surfaces::help::Color old_;
};

// Compares `actual` with tests/fixtures/cli/<name>; with QUORVANE_UPDATE_GOLDENS set, rewrites the file
// instead.
inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::string path = std::string(QUORVANE_FIXTURES) + "/cli/" + std::string(name);
  // Presence alone counts, so an empty value also rewrites the file, and the test then passes
  // without comparing anything.
  if (std::getenv("QUORVANE_UPDATE_GOLDENS") != nullptr) {
    write_file(path, actual);
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden " << name;
}

}  // namespace quorvane::testutil
