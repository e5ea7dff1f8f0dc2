// All-or-nothing writes of verified changes into the user's source files.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace quorvane::engine {

using quorvane::ApplyError;

// A file that rollback could not put back, and why; the engine tells the user about each.
struct RestoreFailure {
  std::string path;
  std::string error;
};

// What rollback did: the files restored and the files left as they are, both in order of first write.
struct RollbackResult {
  std::vector<std::string> restored;
  std::vector<RestoreFailure> failed;
};

// Writes accepted rewrites: anchored on the verified text, atomic by rename, undoable until commit.
// Shared by worker threads that write different files.
class ApplyTransaction {
 public:
  explicit ApplyTransaction(bool backup = false);

  // Replaces the content of `path` with `new_text`. With `expected_before`, refuses (ApplyError) when the file's
  // text, newlines normalised, is not that text. The file keeps its line-ending style, its mode bits, and a
  // symlink stays a link to the rewritten target. Throws ApplyError when the file cannot be read or written.
  void write(const std::string& path, const std::string& new_text,
             const std::optional<std::string>& expected_before = std::nullopt);

  // Puts back every file written since creation or the last commit/rollback, by temporary file and rename.
  // A file changed by someone else since this transaction wrote it is left alone and reported as failed.
  RollbackResult rollback();

  // Keeps every write; the transaction is empty afterwards.
  void commit();

  // Test seam: called with the path as passed to write, after the temporary is written and before the rename.
  void set_before_rename_hook(std::function<void(const std::string& path)> hook);

 private:
  struct Snapshot {
    std::string orig;                    // the bytes before the first write
    std::optional<std::string> written;  // the bytes of this transaction's last completed write
  };

  bool backup_;
  std::mutex lock_;
  std::map<std::string, Snapshot> orig_;
  std::vector<std::string> order_;  // keys of orig_ in order of first write
  std::function<void(const std::string&)> before_rename_;
};

namespace detail {
// The line break a file's bytes mostly use: "\r\n", "\r" or "\n" (also for a file without any).
std::string newline_style(const std::string& bytes);
// `text` with every line break (LF, CR LF, CR) written as `style`; unchanged when `style` is "\n".
std::string with_newlines(const std::string& text, const std::string& style);
}  // namespace detail

}  // namespace quorvane::engine
