// All-or-nothing writes of verified changes into the user's source files.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// Whether the first write of a file in a transaction also leaves "<file>.bak" with its earlier content.
enum class Backup { no, yes };

// Writes accepted rewrites: anchored on the verified text, atomic by rename, undoable until commit.
// Shared by worker threads that write different files.
class ApplyTransaction {
 public:
  // Called with the path as passed to write, after its temporary is written and before the rename (a test's
  // edit made just then); none in the program.
  using BeforeRename = std::function<void(const std::string& path)>;

  explicit ApplyTransaction(Backup backup = Backup::no, BeforeRename before_rename = {});

  // Replaces the content of `path` with `new_text`. With `expected_before`, refuses (ApplyError) when the
  // file's text, newlines normalised, is not that text. Lines the rewrite left as they were keep their bytes,
  // line breaks included; changed lines take the file's dominant line break. The file keeps its mode bits,
  // and a symlink stays a link to the rewritten target; a file written under two names (a link and its
  // target) is one file to the transaction. The first write into a directory in a transaction removes
  // temporaries that earlier, killed runs left there. Throws ApplyError when the file cannot be read or
  // written, or when cannot_write names a reason.
  void write(const std::string& path, const std::string& new_text,
             const std::optional<std::string>& expected_before = std::nullopt);

  // Why write() could not replace `path`, in words ("cannot write <path>: Permission denied"), or none when
  // it can: the file and its directory must let this process write, and the file must be its own (a file
  // of another user, replaced by rename, would become this process's). Checked before a run's work.
  static std::optional<std::string> cannot_write(const std::string& path);

  // Puts back every file written since creation or the last commit/rollback, by temporary file and rename.
  // A file changed by someone else since this transaction wrote it is left alone and reported as failed.
  RollbackResult rollback();

  // Keeps every write; the transaction is empty afterwards.
  void commit();

 private:
  struct Snapshot {
    std::string path;                    // the name of the first write, as rollback reports it and writes it
    std::string orig;                    // the bytes before the first write
    std::optional<std::string> written;  // the bytes of this transaction's last completed write
  };

  // Removes orphaned temporaries once per directory and transaction.
  void sweep_once(const std::string& dir);

  Backup backup_;
  BeforeRename before_rename_;
  std::mutex lock_;
  // By the resolved file, so that two names of one file share an entry.
  std::map<std::string, Snapshot> orig_;
  std::vector<std::string> order_;  // keys of orig_ in order of first write
  std::set<std::string> swept_;     // directories already cleared of orphaned temporaries
};

}  // namespace quorvane::engine
