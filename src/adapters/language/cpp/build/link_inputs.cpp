/*
 * Hands out a unique name for each deferred input and turns it back into a path when a link asks.
 * The table and its counter are process-wide under g_mu, which is not held while a maker runs; the
 * entry's own mutex is, so a slow maker does not block unrelated links. Entries are not removed,
 * so a name can be resolved repeatedly.
 */
#include "adapters/language/cpp/build/link_inputs.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace quorvane::adapters::cpp::build {

namespace {

constexpr std::string_view STAND_IN = "quorvane-deferred-link-input:";

struct Deferred {
  std::mutex mu;  // held while `make` runs: the others wait for its answer
  MakeLinkInput make;
  bool made = false;
  std::optional<std::string> path;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Deferred>> g_deferred;
unsigned long long g_next = 0;

// The shared pointer keeps the entry usable after g_mu is released.
std::shared_ptr<Deferred> find(const std::string& name) {
  if (name.compare(0, STAND_IN.size(), STAND_IN) != 0) return nullptr;
  std::lock_guard lock(g_mu);
  auto it = g_deferred.find(name);
  return it == g_deferred.end() ? nullptr : it->second;
}

}  // namespace

std::string defer_link_input(MakeLinkInput make) {
  auto d = std::make_shared<Deferred>();
  d->make = std::move(make);
  std::lock_guard lock(g_mu);
  std::string name = std::string(STAND_IN) + std::to_string(++g_next);
  g_deferred.emplace(name, std::move(d));
  return name;
}

std::vector<std::string> resolve_link_inputs(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    auto d = find(in);
    if (!d) {
      out.push_back(in);
      continue;
    }
    std::lock_guard lock(d->mu);
    if (!d->made) {
      d->path = d->make();
      d->made = true;
      d->make = nullptr;  // what it captured (a project's units) is no longer needed
    }
    if (d->path) out.push_back(*d->path);
  }
  return out;
}

}  // namespace quorvane::adapters::cpp::build
