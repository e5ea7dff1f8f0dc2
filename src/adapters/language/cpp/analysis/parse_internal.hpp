// Parts of the parser that only its own sources and its tests reach: the memo class, the unit memo's limits
// and include discovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// How much the unit memo may hold: at most `entries` units and at most `bytes` of their resource usage and
// of the results kept with them.
struct MemoLimits {
  std::size_t entries = 16;
  std::size_t bytes = std::size_t{2} << 30;
};

// A least-recently-used memo keyed by (source, flags), bounded by its number of entries and by the sum of
// the sizes given with them; safe under concurrent use. Evicting only drops the memo's reference: a value
// still held elsewhere lives on until its last holder lets go.
template <class V>
class LruMemo {
 public:
  explicit LruMemo(std::size_t capacity, std::size_t byte_limit = std::numeric_limits<std::size_t>::max())
      : limits_{capacity, byte_limit} {}

  std::shared_ptr<const V> get(const std::string& source, const ParseFlags& extra) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->extra == extra && it->source == source) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
      }
    }
    return nullptr;
  }

  // Stores a value of `bytes` size, then drops the least recently used entries until both limits hold; a
  // value over the byte limit on its own is returned without being stored. When the key is already held (a
  // concurrent miss), keeps and returns the held one.
  // `owner` tags the entry for erase_owner() (0: no owner).
  std::shared_ptr<const V> put(const std::string& source, const ParseFlags& extra,
                               std::shared_ptr<const V> value, std::size_t bytes = 0,
                               std::uint64_t owner = 0) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->extra == extra && it->source == source) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
      }
    }
    // Too large to keep on its own: storing it would only flush everything else.
    if (bytes > limits_.bytes) return value;
    entries_.push_front({source, extra, value, bytes, owner});
    bytes_ += bytes;
    trim();
    return value;
  }

  // Adds `bytes` to the size of the entry holding `value` (results kept with it since it was stored), then
  // trims as put() does; nothing when the memo no longer holds that value.
  void charge(const V* value, std::size_t bytes) {
    std::lock_guard lk(mu_);
    for (auto& e : entries_) {
      if (e.value.get() != value) continue;
      e.bytes += bytes;
      bytes_ += bytes;
      trim();
      return;
    }
  }

  // Replaces both limits and trims to them at once.
  void set_limits(MemoLimits limits) {
    std::lock_guard lk(mu_);
    limits_ = limits;
    trim();
  }

  MemoLimits limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }

  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
    bytes_ = 0;
  }

  // Drops the entries stored with `owner`.
  void erase_owner(std::uint64_t owner) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->owner != owner) {
        ++it;
        continue;
      }
      bytes_ -= it->bytes;
      it = entries_.erase(it);
    }
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

  // The sum of the held entries' sizes.
  std::size_t bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string source;
    ParseFlags extra;
    std::shared_ptr<const V> value;
    std::size_t bytes = 0;
    std::uint64_t owner = 0;
  };

  void trim() {
    while (!entries_.empty() && (entries_.size() > limits_.entries || bytes_ > limits_.bytes)) {
      bytes_ -= entries_.back().bytes;
      entries_.pop_back();
    }
  }

  MemoLimits limits_;
  std::size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

// The bytes a kept result holds beyond its own object, as the unit memo counts them.
inline std::size_t heap_bytes(const std::string& s) { return s.capacity(); }
inline std::size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }
inline std::size_t kept_bytes(const std::vector<std::string>& names) {
  std::size_t n = sizeof(names) + names.capacity() * sizeof(std::string);
  for (const auto& s : names) n += heap_bytes(s);
  return n;
}

// The process-wide memo of parsed units.
LruMemo<ParsedUnit>& unit_memo();

// parse_args(), the compiler asked through `runner` while the flags are not known.
const ParseFlags& parse_args(const runtime::ProcessRunner& runner);

// Forgets the include flags parse_args() found, so that the next call asks again; for tests, while no parse
// holds the flags of the call before.
void forget_parse_args();

// Runs `program` -E -x c++ -v - (stdin /dev/null) through `runner`, `timeout` of CPU within a wall ceiling,
// and reads its include list; none when it ran out of time, the two base flags alone on any other failure
// (not startable, unreadable output).
std::optional<ParseFlags> try_discover_include_flags(const runtime::ProcessRunner& runner,
                                                     const std::string& program,
                                                     std::chrono::seconds timeout);

// The include flags that a compiler's verbose standard error lists, after the two base flags.
ParseFlags include_flags_from(std::string_view stderr_text);

// The arguments of a parse: the base flags of `known` (include_flags_from's form), the unit's own `extra`,
// then the compiler's directories of `known`, so that the unit's search paths come first.
ParseFlags search_order(const ParseFlags& known, const ParseFlags& extra);

// ---- precompiled heads
// Texts that open with the same system includes (the replies to one function, the original among them) load
// those headers from one precompiled header instead of reading them again at every parse; the head is
// build::include_head()'s, as for the builds.

// Whether every argument is of a kind that a precompiled header is built with as well and that the compiler
// checks when it loads one: the dialect, macros, search paths, warnings and code-generation options.
bool head_args_allowed(const std::vector<std::string>& args);

// The precompiled header of `head` parsed with `args`, made on the first request and kept for the process
// (the most recent HEADS_KEPT ones); none when the head does not parse without a diagnostic or cannot be
// saved.
inline constexpr std::size_t HEADS_KEPT = 4;
std::optional<std::string> precompiled_head(const std::string& head, const std::vector<std::string>& args);
// Forgets the precompiled header at `pch` and removes it, so that the next parse of its head makes it again:
// for a header that no longer loads (damaged, or stale against the headers it was made from).
void drop_precompiled_head(const std::string& pch);

// How many parses gave their unit from a precompiled head.
std::size_t parses_through_heads();
void count_parse_through_head();

}  // namespace quorvane::adapters::cpp::analysis::detail
