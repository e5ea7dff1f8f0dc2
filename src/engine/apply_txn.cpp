#include "engine/apply_txn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/apply_txn_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/udiff.hpp"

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

// One line of a file and the break that ends it ("\r\n", "\r", "\n", or "" for a last line without one).
struct RawLine {
  std::string_view body;
  std::string_view brk;
};

std::vector<RawLine> raw_lines(std::string_view s) {
  std::vector<RawLine> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') continue;
    std::size_t len = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    out.push_back({s.substr(start, i - start), s.substr(i, len)});
    i += len - 1;
    start = i + 1;
  }
  if (start < s.size()) out.push_back({s.substr(start), {}});
  return out;
}

// The file the name stands for, links resolved (directories' too): the transaction's key for it.
std::string resolved_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : canon.string();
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

std::string keep_line_breaks(const std::string& cur, const std::string& new_text) {
  const std::string style = newline_style(cur);
  const std::vector<RawLine> old_lines = raw_lines(cur), new_lines = raw_lines(new_text);
  std::vector<std::string_view> old_bodies, new_bodies;
  old_bodies.reserve(old_lines.size());
  new_bodies.reserve(new_lines.size());
  for (const RawLine& l : old_lines) old_bodies.push_back(l.body);
  for (const RawLine& l : new_lines) new_bodies.push_back(l.body);
  std::vector<std::string_view> kept(new_lines.size());  // per new line: the old break it keeps, if any
  for (const auto& [i, j] : util::matching_lines(old_bodies, new_bodies)) kept[j] = old_lines[i].brk;

  std::string out;
  out.reserve(new_text.size() + new_text.size() / 16);
  for (std::size_t j = 0; j < new_lines.size(); ++j) {
    const RawLine& l = new_lines[j];
    out.append(l.body);
    if (l.brk.empty()) continue;  // the last line, without a break: none is added
    if (!kept[j].empty())
      out.append(kept[j]);
    else
      out.append(style == "\n" ? l.brk : std::string_view(style));
  }
  return out;
}

}  // namespace detail

ApplyTransaction::ApplyTransaction(Backup backup, BeforeRename before_rename)
    : backup_(backup), before_rename_(std::move(before_rename)) {}

std::optional<std::string> ApplyTransaction::cannot_write(const std::string& path) {
  const std::string target = resolved_key(util::normalize_keep_dotdot(path));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return "cannot write " + path + ": " + std::strerror(errno);
  // The new content goes to a temporary beside the file, renamed over it.
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "cannot write " + path + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid() && ::geteuid() != 0)
    return "cannot write " + path + ": it belongs to another user, and writing it would make it yours";
  return std::nullopt;
}

void ApplyTransaction::sweep_once(const std::string& dir) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!swept_.insert(dir).second) return;
  }
  util::remove_orphan_temporaries(dir, TMP_SUFFIX);
}

void ApplyTransaction::write(const std::string& path, const std::string& new_text,
                             const std::optional<std::string>& expected_before) {
  const std::string name = util::normalize_keep_dotdot(path);

  std::string cur;
  try {
    cur = util::read_bytes(name);
  } catch (const OSError& e) {
    throw ApplyError("cannot read " + path + ": " + io_text(e), std::current_exception());
  }

  // The loop's text has universal newlines, so a CR LF file is compared in that form.
  if (expected_before && util::universal_newlines(cur) != util::universal_newlines(*expected_before))
    throw ApplyError(stale_message(path));

  if (auto why = cannot_write(path)) throw ApplyError(*why);

  const std::string key = resolved_key(name);
  sweep_once(std::filesystem::path(key).parent_path().string());
  if (backup_ == Backup::yes)
    sweep_once(std::filesystem::path(util::absolute_lexical(name + ".bak", util::current_dir()))
                   .parent_path()
                   .string());

  bool first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (orig_.find(key) == orig_.end()) {
      orig_.emplace(key, Snapshot{name, cur, std::nullopt});
      order_.push_back(key);
      first = true;
    }
  }

  if (first && backup_ == Backup::yes) {
    try {
      // A link planted at the backup's name is replaced, never followed: it could point anywhere.
      util::atomic_write(name + ".bak", cur,
                         {.follow = util::FollowLinks::no, .suffix = TMP_SUFFIX, .before_rename = {}});
    } catch (const std::exception&) {
      // A backup is a courtesy; the transaction's own snapshot is what rollback uses.
    }
  }

  const std::string out = detail::keep_line_breaks(cur, new_text);
  bool changed_underneath = false;
  util::AtomicWriteOptions opts;
  opts.suffix = TMP_SUFFIX;
  opts.before_rename = [&](const std::string&) {
    if (before_rename_) before_rename_(path);
    // Last look before the rename: someone else's edit since our read must not be replaced.
    std::optional<std::string> now = read_current(name, true);
    if (!now || *now != cur) {
      changed_underneath = true;
      throw ApplyError(stale_message(path));
    }
  };

  try {
    util::atomic_write(name, out, opts);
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
    const std::string& name = snap.path;
    try {
      std::optional<std::string> now = read_current(name, true);
      if (now && *now == snap.orig) {
        result.restored.push_back(name);  // never changed on disk (a failed write), nothing to put back
        continue;
      }
      if (now && (!snap.written || *now != *snap.written)) {
        result.failed.push_back({name, "changed since this run wrote it; left as it is"});
        continue;
      }
      util::atomic_write(name, snap.orig, {.suffix = TMP_SUFFIX, .before_rename = {}});
      result.restored.push_back(name);
    } catch (const OSError& e) {
      result.failed.push_back({name, io_text(e)});
    } catch (const std::exception& e) {
      result.failed.push_back({name, e.what()});
    }
  }
  orig_.clear();
  order_.clear();
  swept_.clear();
  return result;
}

void ApplyTransaction::commit() {
  std::lock_guard<std::mutex> g(lock_);
  orig_.clear();
  order_.clear();
  swept_.clear();
}

}  // namespace quorvane::engine
