/*
 * Answers environment lookups from the process or from the scope in force. A ScopedEnvironment
 * publishes pointers to its own members through g_overlay, and readers follow them without a lock,
 * so it must outlive every thread still reading.
 */
#include "util/env.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

extern char** environ;

namespace quorvane::util {

namespace {

struct Overlay {
  const std::vector<std::string>* covered;
  const std::map<std::string, std::string>* values;

  bool covers(std::string_view name) const {
    return std::find(covered->begin(), covered->end(), name) != covered->end();
  }
};

// Set and cleared by the serving thread between requests, read by every thread of a request.
std::atomic<const Overlay*> g_overlay{nullptr};
Overlay g_slot{};

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  if (const Overlay* o = g_overlay.load()) {
    auto it = o->values->find(std::string(name));
    if (it == o->values->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_scoped() { return g_overlay.load() != nullptr; }

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  const Overlay* o = g_overlay.load();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // "PATH=/bin" is compared as "PATH". Covered names are dropped here and added below from the
    // scope, so the process's value does not appear beside the scope's.
    if (o && o->covers(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  if (o)
    for (const auto& [name, value] : *o->values)
      if (o->covers(name)) out.push_back(name + "=" + value);
  return out;
}

ScopedEnvironment::ScopedEnvironment(std::vector<std::string> covered,
                                     std::map<std::string, std::string> values)
    : covered_(std::move(covered)), values_(std::move(values)) {
  // Without this, env_get would return values for names the scope does not cover.
  std::erase_if(values_, [this](const auto& kv) {
    return std::find(covered_.begin(), covered_.end(), kv.first) == covered_.end();
  });
  // The slot is filled before the pointer is stored, so a reader that sees the pointer sees both
  // fields.
  g_slot = {&covered_, &values_};
  g_overlay.store(&g_slot);
}

// This body runs before the members are destroyed, so the pointer is withdrawn while they still
// exist.
ScopedEnvironment::~ScopedEnvironment() { g_overlay.store(nullptr); }

}  // namespace quorvane::util
