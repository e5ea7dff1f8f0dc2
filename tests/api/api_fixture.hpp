// An Engine on fakes in a fresh current directory (no workspace above it), with a scripted loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/api/engine.hpp"
#include "engine/api/engine_internal.hpp"
#include "engine/api/registry.hpp"
#include "engine/api/registry_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/interrupt.hpp"

namespace quorvane::engine::api::testing {

// What the scripted loop is asked to do for one target.
using LoopScript = std::function<std::vector<Verdict>(Ledger& ledger, const Target& target,
                                                      const LoopOptions& opts, std::vector<Skip>& skips)>;

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    clear_interrupt();
    engine_ = std::make_unique<Engine>();
    auto& s = detail::Seams::of(*engine_);
    s.resolver = [this](const std::string& file, const Config& config, const runtime::Budget* run_share) {
      if (wire_) return detail::wire(file, config, run_share).set;
      language_of(file);
      return AdapterSet{};
    };
    s.loop = [this](AdapterSet, Ledger& ledger, Engine&, const std::shared_ptr<Target>& target, Apply,
                    const LoopOptions& opts,
                    std::vector<Skip>& skips) { return script_(ledger, *target, opts, skips); };
  }
  void TearDown() override {
    clear_interrupt();
    engine_.reset();
    std::filesystem::current_path(old_cwd_);
  }
  Engine& engine() { return *engine_; }
  detail::Seams& seams() { return detail::Seams::of(*engine_); }

  testutil::TempDir dir_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<Engine> engine_;
  bool wire_ = false;  // resolve with the real registry (the loop stays scripted)
  LoopScript script_ = [](Ledger&, const Target&, const LoopOptions&, std::vector<Skip>&) {
    return std::vector<Verdict>{};
  };
};

}  // namespace quorvane::engine::api::testing
