#include "engine/cache.hpp"

#include <filesystem>

#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"

namespace quorvane::engine {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Marks a key dropped by forget; loading honours it like any later line of the key.
constexpr const char* TOMBSTONE = "forgotten";

double gain_of(const Json& entry) {
  auto it = entry.find("delta_pct");
  if (it == entry.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

bool is_tombstone(const Json& line) {
  auto it = line.find(TOMBSTONE);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

RewriteCache::RewriteCache(std::optional<std::string> path) : path_(std::move(path)) {
  if (!path_ || path_->empty()) return;
  std::string bytes;
  try {
    bytes = util::read_bytes(*path_);
  } catch (const OSError&) {
    return;  // a missing or unreadable cache is an empty one
  }
  // Lines are checked one by one: a stray byte spoils its own line, not the store.
  for (const std::string& line : util::split_lines(util::universal_newlines(bytes))) {
    Json j;
    try {
      j = util::parse_json(line);
    } catch (const ValueError&) {
      continue;
    }
    if (!j.is_object()) continue;
    auto k = j.find("key");
    if (k == j.end() || !k->is_string()) continue;
    std::string name = k->get<std::string>();
    if (is_tombstone(j))
      mem_.erase(name);
    else
      mem_[name] = std::move(j);
  }
}

std::string RewriteCache::key(const std::string& func_src, const std::string& model, int min_rung) {
  util::Sha256 h;
  h.update(model).update("|").update(std::to_string(min_rung)).update("|").update(func_src);
  return h.hex().substr(0, 20);
}

std::optional<Json> RewriteCache::get(const std::string& func_src, const std::string& model,
                                      int min_rung) const {
  const std::string k = key(func_src, model, min_rung);
  std::lock_guard<std::mutex> g(lock_);
  auto it = mem_.find(k);
  if (it == mem_.end()) return std::nullopt;
  return it->second;
}

void RewriteCache::put(const std::string& func_src, const std::string& model, int min_rung,
                       const Json& entry) {
  if (!entry.is_object()) throw ValueError("a rewrite-cache entry must be a JSON object");
  const std::string k = key(func_src, model, min_rung);
  Json rec = Json::object();
  rec["key"] = k;
  rec["model"] = model;
  for (auto it = entry.begin(); it != entry.end(); ++it) rec[it.key()] = it.value();

  // Look-up, comparison, replacement and append form one step, so the file's last line of a key matches
  // memory.
  std::lock_guard<std::mutex> g(lock_);
  auto found = mem_.find(k);
  if (found != mem_.end() && !found->second.empty() && gain_of(found->second) >= gain_of(entry)) return;
  mem_[k] = rec;
  append(rec);
}

bool RewriteCache::forget(const std::string& func_src, const std::string& model, int min_rung,
                          const std::optional<Json>& only_if) {
  const std::string k = key(func_src, model, min_rung);
  std::lock_guard<std::mutex> g(lock_);
  auto found = mem_.find(k);
  if (found == mem_.end()) return false;
  if (only_if && found->second != *only_if) return false;
  mem_.erase(found);
  Json tomb = Json::object();
  tomb["key"] = k;
  tomb["model"] = model;
  tomb[TOMBSTONE] = true;
  append(tomb);
  return true;
}

void RewriteCache::append(const Json& line) {
  if (!path_ || path_->empty()) return;
  try {
    fs::path p(*path_);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    util::append_line(p, util::json_line(line) + "\n");
  } catch (const std::exception&) {
    // The cache is an optimisation: a failed disk write keeps the entry in memory for this engine's life.
  }
}

}  // namespace quorvane::engine
