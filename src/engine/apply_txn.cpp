#include "engine/apply_txn.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/strings.hpp"

namespace quorvane::engine {

namespace {

constexpr const char* TMP_SUFFIX = "quorvane-tmp";

// The I/O error's own text, without the "cannot ... <path>" that OSError carries in front.
std::string io_text(const OSError& e) {
  if (e.errno_value() != 0) return std::strerror(e.errno_value());
  return e.what();
}

std::string stale_message(const std::string& path) {
  return path + " changed since it was verified \u2014 refusing to apply a stale patch";
}

// Reads the target, with errno ENOENT reported as nullopt when `missing_ok`.
std::optional<std::string> read_current(const std::string& key, bool missing_ok) {
  try {
    return util::read_bytes(key);
  } catch (const OSError& e) {
    if (missing_ok && e.errno_value() == ENOENT) return std::nullopt;
    throw;
  }
}

}  // namespace

namespace detail {

std::string newline_style(const std::string& bytes) {
  std::size_t crlf = 0, cr = 0, lf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
    } else if (bytes[i] == '\n') {
      ++lf;
    }
  }
  if (crlf > lf && crlf >= cr) return "\r\n";
  if (cr > lf && cr > crlf) return "\r";
  return "\n";
}

std::string with_newlines(const std::string& text, const std::string& style) {
  if (style == "\n") return text;
  std::string lf = util::universal_newlines(text);
  return util::replace_all(lf, "\n", style);
}

}  // namespace detail

ApplyTransaction::ApplyTransaction(bool backup) : backup_(backup) {}

void ApplyTransaction::set_before_rename_hook(std::function<void(const std::string&)> hook) {
  before_rename_ = std::move(hook);
}

void ApplyTransaction::write(const std::string& path, const std::string& new_text,
                             const std::optional<std::string>& expected_before) {
  const std::string key = util::normalize_keep_dotdot(path);

  std::string cur;
  try {
    cur = util::read_bytes(key);
  } catch (const OSError& e) {
    throw ApplyError("cannot read " + path + ": " + io_text(e), std::current_exception());
  }

  // The loop's text has universal newlines, so a CR LF file is compared in that form.
  if (expected_before && util::universal_newlines(cur) != util::universal_newlines(*expected_before))
    throw ApplyError(stale_message(path));

  bool first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (orig_.find(key) == orig_.end()) {
      orig_.emplace(key, Snapshot{cur, std::nullopt});
      order_.push_back(key);
      first = true;
    }
  }

  if (first && backup_) {
    try {
      util::atomic_write(key + ".bak", cur, {.suffix = TMP_SUFFIX, .before_rename = {}});
    } catch (const std::exception&) {
      // A backup is a courtesy; the transaction's own snapshot is what rollback uses.
    }
  }

  const std::string out = detail::with_newlines(new_text, detail::newline_style(cur));
  bool changed_underneath = false;
  util::AtomicWriteOptions opts;
  opts.suffix = TMP_SUFFIX;
  opts.before_rename = [&](const std::string&) {
    if (before_rename_) before_rename_(path);
    // Last look before the rename: someone else's edit since our read must not be replaced.
    std::optional<std::string> now = read_current(key, true);
    if (!now || *now != cur) {
      changed_underneath = true;
      throw ApplyError(stale_message(path));
    }
  };

  try {
    util::atomic_write(key, out, opts);
  } catch (const OSError& e) {
    throw ApplyError("cannot write " + path + ": " + io_text(e), std::current_exception());
  } catch (const ApplyError&) {
    if (changed_underneath && first) {
      // The file now holds another writer's text; a rollback must not put our old snapshot over it.
      std::lock_guard<std::mutex> g(lock_);
      orig_.erase(key);
      std::erase(order_, key);
    }
    throw;
  }

  std::lock_guard<std::mutex> g(lock_);
  auto it = orig_.find(key);
  if (it != orig_.end()) it->second.written = out;
}

RollbackResult ApplyTransaction::rollback() {
  std::lock_guard<std::mutex> g(lock_);
  RollbackResult result;
  for (const std::string& key : order_) {
    const Snapshot& snap = orig_.at(key);
    try {
      std::optional<std::string> now = read_current(key, true);
      if (now && *now == snap.orig) {
        result.restored.push_back(key);  // never changed on disk (a failed write), nothing to put back
        continue;
      }
      if (now && (!snap.written || *now != *snap.written)) {
        result.failed.push_back({key, "changed since this run wrote it; left as it is"});
        continue;
      }
      util::atomic_write(key, snap.orig, {.suffix = TMP_SUFFIX, .before_rename = {}});
      result.restored.push_back(key);
    } catch (const OSError& e) {
      result.failed.push_back({key, io_text(e)});
    } catch (const std::exception& e) {
      result.failed.push_back({key, e.what()});
    }
  }
  orig_.clear();
  order_.clear();
  return result;
}

void ApplyTransaction::commit() {
  std::lock_guard<std::mutex> g(lock_);
  orig_.clear();
  order_.clear();
}

}  // namespace quorvane::engine
