#include "engine/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/unique_fd.hpp"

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
  load();
}

void RewriteCache::load() {
  const util::UniqueFd fd(::open(path_->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a missing cache is an empty one
  std::lock_guard<std::mutex> g(lock_);
  // A line at a time, so that a big file never sits in memory whole; a line too long to be ours is passed
  // over unread.
  std::string line, chunk(64 * 1024, '\0');
  std::uintmax_t at = 0, line_start = 0;
  bool too_long = false;
  bool evicted = false;
  auto finish_line = [&] {
    if (!too_long) {
      std::string_view text(line);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      Json j;
      try {
        j = util::parse_json(text);
      } catch (const ValueError&) {  // a stray byte spoils its own line, not the store
        j = Json();
      }
      auto k = j.is_object() ? j.find("key") : j.end();
      if (j.is_object() && k != j.end() && k->is_string()) {
        const std::string name = k->get<std::string>();
        if (is_tombstone(j)) {
          drop(name);
        } else {
          evicted = keep(name, Slot{.offset = line_start, .length = text.size()}) || evicted;
        }
      }
    }
    line.clear();
    too_long = false;
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an I/O error ends the loading with what was read
    for (ssize_t i = 0; i < n; ++i, ++at) {
      const char c = chunk[static_cast<std::size_t>(i)];
      if (c == '\n') {
        finish_line();
        line_start = at + 1;
      } else if (!too_long) {
        if (line.size() == MAX_LINE_BYTES) {
          too_long = true;
          line.clear();
        } else {
          line.push_back(c);
        }
      }
    }
  }
  if (!line.empty() || too_long) finish_line();
  file_bytes_ = at;
  if (evicted || file_bytes_ > MAX_FILE_BYTES) compact();
}

std::string RewriteCache::key(const std::string& func_src, const std::string& model, int min_rung) {
  util::Sha256 h;
  h.update(model).update("|").update(std::to_string(min_rung)).update("|").update(func_src);
  return h.hex().substr(0, 20);
}

util::UniqueFd RewriteCache::open_store() const {
  if (!path_) return {};
  return util::UniqueFd(::open(path_->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

std::optional<Json> RewriteCache::read_slot(const std::string& k, const Slot& slot) const {
  if (slot.entry) return slot.entry;
  return read_slot(k, slot, open_store());
}

std::optional<Json> RewriteCache::read_slot(const std::string& k, const Slot& slot,
                                            const util::UniqueFd& fd) const {
  if (slot.entry) return slot.entry;
  if (!fd) return std::nullopt;
  std::string text(slot.length, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(slot.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  try {
    Json j = util::parse_json(text);
    auto key = j.is_object() ? j.find("key") : j.end();
    // Written anew by another process since: not the line this instance found there.
    if (!j.is_object() || key == j.end() || !key->is_string() || *key != k || is_tombstone(j))
      return std::nullopt;
    return j;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

bool RewriteCache::keep(const std::string& k, Slot slot) {
  drop(k);
  slot.seq = next_seq_++;
  by_age_.emplace(slot.seq, k);
  slots_.insert_or_assign(k, std::move(slot));
  bool evicted = false;
  while (slots_.size() > MAX_ENTRIES) {  // the oldest out
    slots_.erase(by_age_.begin()->second);
    by_age_.erase(by_age_.begin());
    evicted = true;
  }
  return evicted;
}

void RewriteCache::drop(const std::string& k) {
  auto it = slots_.find(k);
  if (it == slots_.end()) return;
  by_age_.erase(it->second.seq);
  slots_.erase(it);
}

std::optional<Json> RewriteCache::get(const std::string& func_src, const std::string& model,
                                      int min_rung) const {
  const std::string k = key(func_src, model, min_rung);
  std::lock_guard<std::mutex> g(lock_);
  auto it = slots_.find(k);
  if (it == slots_.end()) return std::nullopt;
  return read_slot(k, it->second);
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
  auto found = slots_.find(k);
  if (found != slots_.end()) {
    const std::optional<Json> stored = read_slot(k, found->second);
    if (stored && !stored->empty() && gain_of(*stored) >= gain_of(entry)) return;
  }
  keep(k, Slot{.entry = rec});
  append(rec);
}

bool RewriteCache::forget(const std::string& func_src, const std::string& model, int min_rung,
                          const std::optional<Json>& only_if) {
  const std::string k = key(func_src, model, min_rung);
  std::lock_guard<std::mutex> g(lock_);
  auto found = slots_.find(k);
  if (found == slots_.end()) return false;
  const std::optional<Json> stored = read_slot(k, found->second);
  if (!stored) {
    drop(k);
    return false;
  }
  if (only_if && *stored != *only_if) return false;
  drop(k);
  Json tomb = Json::object();
  tomb["key"] = k;
  tomb["model"] = model;
  tomb[TOMBSTONE] = true;
  append(tomb);
  return true;
}

void RewriteCache::append(const Json& line) {
  if (!path_ || path_->empty()) return;
  const std::string text = util::json_line(line) + "\n";
  try {
    fs::path p(*path_);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    util::append_line(p, text);
    file_bytes_ += text.size();
  } catch (const std::exception&) {
    // The cache is an optimisation: a failed disk write keeps the entry in memory for this engine's life.
    return;
  }
  if (file_bytes_ > MAX_FILE_BYTES) compact();
}

void RewriteCache::compact() {
  if (!path_ || path_->empty()) return;
  // Newest first, until half the bound is taken, so that the next compaction is far off.
  std::vector<std::pair<std::string, std::string>> lines;  // key, line; newest first
  std::uintmax_t bytes = 0;
  const util::UniqueFd store = open_store();
  for (auto it = by_age_.rbegin(); it != by_age_.rend(); ++it) {
    const std::optional<Json> entry = read_slot(it->second, slots_.at(it->second), store);
    if (!entry) continue;
    std::string text = util::json_line(*entry) + "\n";
    if (bytes + text.size() > MAX_FILE_BYTES / 2) break;
    bytes += text.size();
    lines.emplace_back(it->second, std::move(text));
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += it->second;
  try {
    util::atomic_write(*path_, out);
  } catch (const std::exception&) {
    return;  // the file stays as it was, and so does what this instance knows of it
  }
  slots_.clear();
  by_age_.clear();
  std::uintmax_t at = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    keep(it->first, Slot{.offset = at, .length = it->second.size() - 1});
    at += it->second.size();
  }
  file_bytes_ = at;
}

}  // namespace quorvane::engine
