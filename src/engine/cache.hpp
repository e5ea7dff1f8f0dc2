// The best-so-far store of verified rewrites, one entry per function text, model and minimum rung.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/json_text.hpp"

namespace quorvane::engine {

// Keyed by function text, model and minimum rung; an entry is replaced only by one with a strictly larger
// `delta_pct`. With a path, every stored entry is appended as one JSON line and the file is read once, at
// construction; without one (or with an empty one) the cache lives in memory only. Safe to share across
// threads.
class RewriteCache {
 public:
  explicit RewriteCache(std::optional<std::string> path);

  // The first 20 hex digits of SHA-256 over "<model>|<min_rung>|<func_src>".
  static std::string key(const std::string& func_src, const std::string& model, int min_rung);

  // The stored entry, with its leading `key` and `model` members, or none. Never touches the disk.
  std::optional<util::Json> get(const std::string& func_src, const std::string& model, int min_rung) const;

  // Stores `entry` (a JSON object) when there is no entry for the key or it gains strictly more than the
  // stored one. Disk errors are swallowed: the entry stays in memory.
  void put(const std::string& func_src, const std::string& model, int min_rung, const util::Json& entry);

  // Drops the entry for the key, also from later loads (a tombstone line is appended), so that a cached
  // rewrite that no longer passes the gate stops being replayed. With `only_if`, drops it only while the
  // stored entry is still that one (another worker may have stored a better rewrite meanwhile). Returns
  // whether it dropped one.
  bool forget(const std::string& func_src, const std::string& model, int min_rung,
              const std::optional<util::Json>& only_if = std::nullopt);

 private:
  void append(const util::Json& line);  // swallows I/O errors; caller holds lock_

  std::optional<std::string> path_;
  std::map<std::string, util::Json> mem_;
  mutable std::mutex lock_;
};

}  // namespace quorvane::engine
