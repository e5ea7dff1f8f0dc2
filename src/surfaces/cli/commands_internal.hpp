// The dispatcher's view of an engine, so that tests can stand a scripted one in for the real Engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/engine.hpp"

namespace quorvane::surfaces::cli::detail {

// What a command asks of an engine; the real one forwards to api::Engine.
class EngineDoor {
 public:
  virtual ~EngineDoor() = default;
  virtual api::CodebaseRow analyze(const std::string& file, const api::BuildMap& build) = 0;
  virtual api::CodebaseRow optimize(const std::string& file, engine::Apply apply,
                                    const api::OptimizeOptions& opts) = 0;
  virtual std::vector<api::CodebaseRow> optimize_codebase(const std::string& cc_path,
                                                          const api::CodebaseOptions& opts) = 0;
  virtual nlohmann::ordered_json report() = 0;
  // The failures of the latest rollback: files the user must restore by hand.
  virtual std::vector<engine::RestoreFailure> rollback_failures() const = 0;
  // The project ledger's file; none where runs keep no ledger.
  virtual std::optional<std::string> ledger_file() const { return std::nullopt; }
};

// Makes the engine of one command: none for the code defaults (report), else the built configuration.
using EngineFactory = std::function<std::unique_ptr<EngineDoor>(std::optional<engine::Config>)>;

// Replaces the engine factory; an empty one restores the real Engine.
void set_engine_factory(EngineFactory factory);

}  // namespace quorvane::surfaces::cli::detail
