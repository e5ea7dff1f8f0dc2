// The append-only episode ledger: one JSON line per evaluated candidate, read back as priors.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "engine/ports.hpp"
#include "engine/records.hpp"

namespace quorvane::engine {

// The Ledger port on a JSON-lines file. Holds no open file between calls; one lock serialises this instance's
// appends and reads, so rows of concurrent workers never interleave.
class JsonlLedger : public Ledger {
 public:
  explicit JsonlLedger(std::filesystem::path path = "ledger.jsonl");

  // Appends the episode's row. The file is created when missing, its directory never; I/O errors (OSError)
  // reach the caller.
  void record(const Episode& ep) override;

  // The transform names of every row, accepted and rejected, in file order with duplicates. Malformed lines
  // (cut, not UTF-8, not an object, nested too deep, a member of another type than record() writes, such as
  // {"accepted": "no"}) are skipped and counted as malformed. A missing file holds no rows; one that
  // cannot be read, or is not a regular file, raises OSError.
  Priors read_all();
  // The same rows: `ev` is not consulted.
  Priors recall(const Evidence& /*ev*/) override { return read_all(); }

  const std::filesystem::path& path() const noexcept { return path_; }

  // Throws OSError ("cannot open <path> for appending: <why>") when a row could not be appended: the file,
  // or (when it is missing) its directory, does not let this process write. Creates nothing; called before a
  // run's work, so that a run never does its work only to fail on its first row.
  void check_appendable() const;

  // Hears one line, the first time a read skips malformed lines, saying how many and in which file. The
  // ledger prints nothing itself.
  using WarningSink = std::function<void(const std::string&)>;
  void set_warning_sink(WarningSink sink);

 private:
  std::filesystem::path path_;
  std::mutex lock_;
  WarningSink warn_;
  bool warned_ = false;

  void skipped_lines(std::size_t count);
};

}  // namespace quorvane::engine
