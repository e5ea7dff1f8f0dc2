// An Engine on fakes in a fresh current directory (no workspace above it), with a scripted loop.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "api/engine.hpp"
#include "api/engine_internal.hpp"
#include "api/registry.hpp"
#include "api/registry_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/interrupt.hpp"

namespace quorvane::api::testing {

// What the scripted loop is asked to do for one target.
using LoopScript = std::function<std::vector<engine::Verdict>(
    engine::Ledger& ledger, const engine::Target& target, const engine::LoopOptions& opts,
    std::vector<engine::Skip>& skips)>;

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    clear_interrupt();
    engine_ = std::make_unique<Engine>();
    auto& s = detail::Seams::of(*engine_);
    s.resolver = [this](const std::string& file, const engine::Config& config,
                        const runtime::Budget* run_share) {
      if (wire_) return detail::wire(file, config, run_share).set;
      language_of(file);
      return engine::AdapterSet{};
    };
    s.loop = [this](engine::AdapterSet, engine::Ledger& ledger, Engine&,
                    const std::shared_ptr<engine::Target>& target, engine::Apply,
                    const engine::LoopOptions& opts,
                    std::vector<engine::Skip>& skips) { return script_(ledger, *target, opts, skips); };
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
  LoopScript script_ = [](engine::Ledger&, const engine::Target&, const engine::LoopOptions&,
                          std::vector<engine::Skip>&) { return std::vector<engine::Verdict>{}; };
};

}  // namespace quorvane::api::testing
