// Regression floors: the fastest accepted median time per function, and the note when a later run is slower.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/records.hpp"
#include "util/json_text.hpp"

namespace quorvane::engine {

// Relative slack above a floor that still counts as noise.
inline constexpr double NOISE_FLOOR = 0.02;

// Whether a recorded verdict's rewrite is now in the user's source.
enum class Applied { no, yes };

// One JSON file per language in a directory; every operation reads the file afresh and `record` rewrites it
// by temporary file and rename. Floors are in milliseconds: verdicts decided by the project's own tests
// (measured in seconds) are neither recorded nor compared. A floors file that cannot be read or parsed reads
// as empty and is never overwritten; the warning sink hears of it once per file. Disabled (every operation a
// no-op) without a directory.
class Baselines {
 public:
  explicit Baselines(std::optional<std::filesystem::path> path);

  const std::optional<std::filesystem::path>& dir() const noexcept { return dir_; }

  // The stored entry for the target's file and symbol, or none.
  std::optional<util::Json> lookup(const Target& target) const;

  // Every entry of one language's file (key to entry); an empty object when there is none.
  util::Json all(const std::string& language = "cpp") const;

  // The regression note when `vector`'s "p50_before" is more than NOISE_FLOOR above an applied floor, else
  // "".
  std::string check(const Target& target, const Objectives& vector) const;

  // Records an accepted verdict's p50 as the floor when it is faster than the stored one (or raises the
  // stored entry's `applied`). Returns whether the file was written. OSError when the directory or file
  // cannot be written.
  bool record(const Target& target, const Verdict& verdict, Applied applied);

  // Where a damaged floors file is reported (one line, without a prefix); none by default.
  using WarningSink = std::function<void(const std::string&)>;
  void set_warning_sink(WarningSink sink);

 private:
  struct Loaded {
    util::Json map = util::Json::object();
    bool writable = true;  // false: the file exists but cannot be read or parsed, and must be kept
  };

  std::optional<std::filesystem::path> file(const std::string& language) const;
  Loaded load(const std::string& language) const;
  // Tells the sink, once per file, that `language`'s floors are off because of `why`.
  void damaged(const std::string& language, const std::filesystem::path& file, const std::string& why) const;
  void save(const std::string& language, const util::Json& data) const;

  std::optional<std::filesystem::path> dir_;
  std::mutex lock_;
  mutable std::mutex warn_lock_;  // apart from lock_, which record() holds while it loads
  WarningSink warn_;
  mutable std::set<std::string> warned_;
};

}  // namespace quorvane::engine
