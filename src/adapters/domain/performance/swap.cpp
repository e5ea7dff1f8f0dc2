/*
 * Puts a variant text in place of a source file and brings the original back, even after a process
 * that died midway. A swap writes a JSON record with the path, the original text and the variant's
 * SHA-1 before it touches the source, so a record still on disk means that a write-back may be
 * owed. Write-back and recovery both compare the file's present bytes with what the swap put there
 * and leave foreign edits alone. Recovery tries the project lock to tell a dead run's record from
 * a live one's; Swap takes no lock, so its caller has to hold a ProjectLock around it.
 */
#include "adapters/domain/performance/swap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/cache_root.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"

namespace quorvane::adapters::performance {

namespace fs = std::filesystem;

namespace {

std::mutex& lock_table_mutex() {
  static std::mutex m;
  return m;
}
// One mutex per workspace path text. Entries are not erased, so the raw pointer a ProjectLock
// keeps stays valid. Two spellings of one directory get two mutexes and are then kept apart by the
// file lock alone.
std::map<std::string, std::unique_ptr<std::mutex>>& lock_table() {
  static std::map<std::string, std::unique_ptr<std::mutex>> t;
  return t;
}

constexpr std::string_view USER_SWAPS_PREFIX = "quorvane-swaps";

fs::path swap_record(const fs::path& workspace, const fs::path& file) {
  return workspace / "swaps" / (util::sha1_hex(file.string()) + ".json");
}

}  // namespace

ProjectLock::ProjectLock(const fs::path& workspace, LockWait wait) {
  {
    // The table is locked just for the look-up: waiting for a project with it held would stall
    // threads that want other projects.
    std::lock_guard lock(lock_table_mutex());
    auto& slot = lock_table()[workspace.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mutex_ = slot.get();
  }
  if (wait == LockWait::give_up) {
    // fd_ is still -1 here, so held() is false and the destructor leaves the other owner's mutex
    // alone.
    if (!mutex_->try_lock()) return;
  } else {
    mutex_->lock();
  }
  fd_ = ::open((workspace / "swap.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int how = wait == LockWait::give_up ? LOCK_EX | LOCK_NB : LOCK_EX;
  if (fd_ >= 0 && ::flock(fd_, how) == 0) return;
  // Saved first, because close() may overwrite errno.
  const int err = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A constructor that throws gets no destructor call, so the mutex is released by hand.
  mutex_->unlock();
  // Only contention counts as giving up; a lock file that cannot be opened, say for lack of
  // permission, throws in both modes.
  if (wait == LockWait::give_up && err == EWOULDBLOCK) return;
  throw OSError("cannot lock " + (workspace / "swap.lock").string(), err);
}

ProjectLock::~ProjectLock() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the flock
  // Released after the file lock: in the other order a thread here could take the mutex, find the
  // file still locked and be turned away under give_up.
  mutex_->unlock();
}

Swap::Swap(const fs::path& workspace, const fs::path& file, std::string original, std::string variant)
    : file_(fs::absolute(file)), original_(std::move(original)), variant_(std::move(variant)) {
  record_ = swap_record(workspace, file_);
  fs::create_directories(record_.parent_path());
  nlohmann::ordered_json j{
      {"path", file_.string()}, {"variant_sha1", util::sha1_hex(variant_)}, {"original", original_}};
  // dump() throws on text that is not valid UTF-8, which happens before the source is touched.
  util::atomic_write(record_, j.dump());
  try {
    util::atomic_write(file_, variant_);
  } catch (...) {
    // The non-throwing remove keeps the write's own error as the one that reaches the caller.
    std::error_code ec;
    fs::remove(record_, ec);
    throw;
  }
}

void Swap::restore() {
  util::AtomicWriteOptions opts;
  // Comparing in the hook, not before the call, keeps the gap between the look at the file and its
  // replacement short.
  opts.before_rename = [this](const std::string&) {
    std::string now;
    try {
      now = util::read_bytes(file_);
    } catch (const Error&) {
      return;  // gone: the original comes back
    }
    if (now != variant_)
      throw OSError(file_.string() +
                    " changed while the project ran with the variant; left as it is, its "
                    "original is kept in " +
                    record_.string());
  };
  util::atomic_write(file_, original_, opts);
  std::error_code ec;
  // If this fails, a later recovery that finds the original in the file just deletes the record.
  fs::remove(record_, ec);
}

engine::workspace::SwapRecovery recover_swaps(const fs::path& workspace) {
  engine::workspace::SwapRecovery out;
  try {
    std::error_code ec;
    const fs::path dir = workspace / "swaps";
    std::vector<fs::path> records;
    // A missing folder sets ec and leaves the list empty, so with nothing saved no lock file is
    // created.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") records.push_back(it->path());
    if (records.empty()) return out;
    std::sort(records.begin(), records.end());
    const ProjectLock lock(workspace, LockWait::give_up);
    if (!lock.held()) {
      for (const fs::path& r : records)
        out.kept.push_back(r.string() + ": left as it is, a run in progress holds the project");
      return out;
    }
    for (const fs::path& record : records) {
      std::string file_name;
      try {
        // Saved by another run that has finished since the listing.
        if (!fs::exists(record, ec)) continue;
        const auto j = nlohmann::ordered_json::parse(util::read_bytes(record));
        file_name = j.at("path").get<std::string>();
        const std::string original = j.at("original").get<std::string>();
        const std::string variant_sha1 = j.at("variant_sha1").get<std::string>();
        const fs::path file = file_name;
        std::optional<std::string> now;
        try {
          now = util::read_bytes(file);
        } catch (const Error&) {
        }
        // With original "A" and variant "B": a file holding "B" gets "A" back and is counted, one
        // holding "A" only loses its record, and one holding "C" is kept with its record.
        if (now && *now != original && util::sha1_hex(*now) != variant_sha1) {
          out.kept.push_back(file_name + " changed since the run that saved its original in " +
                             record.string() + "; left as it is");
          continue;
        }
        if (!now && file.is_relative()) {
          out.kept.push_back(file_name + " is not found from here; its original stays in " + record.string());
          continue;
        }
        if (!now || *now != original) {
          util::atomic_write(file, original);
          ++out.restored;
        }
        fs::remove(record, ec);
      } catch (const std::exception& e) {
        out.kept.push_back((file_name.empty() ? "a saved original" : file_name) + " not restored from " +
                           record.string() + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    out.kept.push_back("saved originals in " + (workspace / "swaps").string() +
                       " not looked at: " + e.what());
  }
  return out;
}

fs::path swap_workspace(const fs::path& file, const std::string& cwd) {
  std::error_code ec;
  const fs::path dir = fs::absolute(file, ec).parent_path();
  if (auto ws = engine::workspace::find(dir)) return *ws;
  // No workspace of the user's: the saved original goes to a folder of ours, one per project folder, so
  // running the project's tests leaves nothing in their tree.
  const std::string project = fs::absolute(cwd).lexically_normal().string();
  // The normalised path makes "/p/./x" and "/p/x" share one folder, named by 16 hex digits (64
  // bits) of the digest.
  return util::cache_dir(USER_SWAPS_PREFIX, util::sha1_hex(project).substr(0, 16));
}

engine::workspace::SwapRecovery recover_user_swaps() {
  engine::workspace::SwapRecovery out;
  std::error_code ec;
  const fs::path root =
      util::temp_root() + "/" + std::string(USER_SWAPS_PREFIX) + "-" + std::to_string(::getuid());
  // symlink_status does not follow links, so a link under this name counts as no folder.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  try {
    util::cache_root(USER_SWAPS_PREFIX);  // the same ownership checks as where the originals were saved
  } catch (const std::exception& e) {
    out.kept.push_back("saved originals in " + root.string() + " not looked at: " + e.what());
    return out;
  }
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, hence the second test that skips linked folders.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    engine::workspace::SwapRecovery one = recover_swaps(it->path());
    out.restored += one.restored;
    out.kept.insert(out.kept.end(), one.kept.begin(), one.kept.end());
  }
  return out;
}

}  // namespace quorvane::adapters::performance
