// The best-so-far store of verified rewrites, one entry per function text, model and minimum rung.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/json_text.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::engine {

// Keyed by function text, model and minimum rung; an entry is replaced only by one with a strictly larger
// `delta_pct`. With a path, every stored entry is appended as one JSON line; the file is read once, at
// construction, a line at a time, and what stays in memory is where each key's last line lies: a look-up
// reads that one line again. The store is bounded: beyond MAX_ENTRIES keys or MAX_FILE_BYTES of file the
// oldest keys go, and the file is written anew with the last line of each key that stays. Without a path
// (or with an empty one) the cache lives in memory only, under the same bound. Safe to share across
// threads.
class RewriteCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 4096;
  static constexpr std::uintmax_t MAX_FILE_BYTES = 16u << 20;
  // A longer line is no entry of ours, and is never read into memory whole.
  static constexpr std::size_t MAX_LINE_BYTES = 1u << 20;

  explicit RewriteCache(std::optional<std::string> path);

  // The first 20 hex digits of SHA-256 over "<model>|<min_rung>|<func_src>".
  static std::string key(const std::string& func_src, const std::string& model, int min_rung);

  // The stored entry, with its leading `key` and `model` members, or none. Reads at most its own line of the
  // file; a line that no longer holds the key (the file replaced by another process) is a miss.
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
  // One key: where its last line lies in the file, or the entry itself when it is not (yet) there.
  struct Slot {
    std::uint64_t seq = 0;  // larger is newer
    std::uintmax_t offset = 0;
    std::size_t length = 0;
    std::optional<util::Json> entry;
  };

  void load();
  // Caller holds lock_. The store opened for reading; none without a path or a file.
  util::UniqueFd open_store() const;
  std::optional<util::Json> read_slot(const std::string& k, const Slot& slot) const;
  // read_slot through `store`, open already: a compaction reads every kept line through one descriptor.
  std::optional<util::Json> read_slot(const std::string& k, const Slot& slot,
                                      const util::UniqueFd& store) const;
  // Caller holds lock_; drops the oldest beyond the bound, and says whether it did.
  bool keep(const std::string& k, Slot slot);
  void drop(const std::string& k);      // caller holds lock_
  void append(const util::Json& line);  // swallows I/O errors; caller holds lock_
  void compact();                       // caller holds lock_; swallows I/O errors

  std::optional<std::string> path_;
  std::map<std::string, Slot> slots_;
  std::map<std::uint64_t, std::string> by_age_;  // seq to key, oldest first
  std::uint64_t next_seq_ = 0;
  std::uintmax_t file_bytes_ = 0;  // the file's size as far as this instance knows
  mutable std::mutex lock_;
};

}  // namespace quorvane::engine
