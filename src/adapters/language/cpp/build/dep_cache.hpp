// A content-keyed store of build outputs that also remembers the headers each build read, so that an edited
// header turns a hit into a miss.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::adapters::cpp::build {

// How DepCache::store hands a finished file to the cache.
enum class Publish {
  copy,  // copied with its permissions and times; the file stays where it is
  move,  // renamed into the cache; it must be a temporary of this cache
};

// A store of build outputs named by a content key, each entry remembering the headers its build read (with
// their digests) so that editing a header makes the entry a miss. Shared by threads and processes without a
// lock: entries are written under unique temporary names and published by rename.
// Suffix of the manifests. Manifests of earlier builds (".deps") left out headers found through -isystem, so
// they are never read: such an entry could be stale.
inline constexpr std::string_view MANIFEST_EXT = ".headers";

class DepCache {
 public:
  // The directories whose headers are not recorded (the compiler's own, covered by its identity in the key);
  // asked only when a build read a header.
  using UnrecordedDirs = std::function<std::vector<std::string>()>;

  // `dir` is an existing cache folder; entries are "<key>.<headers digest><ext>", manifests "<key>.headers".
  DepCache(std::string dir, std::string ext, UnrecordedDirs unrecorded = {});

  // The entry for `key` whose recorded headers all still have their recorded contents; none otherwise.
  std::optional<std::string> lookup(const std::string& key) const;

  // A fresh temporary path in the cache folder for a tool to write the output of `key` to.
  std::string tmp_path(const std::string& key) const;

  // Publishes `built` (a finished file) under `key` with the headers named by the make-style `depfile`. Its
  // first prerequisite, the main source or a forced include named by its contents, is covered by the key and
  // left out, and so is `source` (the main source) wherever it stands. Returns the entry's path, or none when
  // any step fails (the depfile unreadable, a header edited while the build ran, an I/O error): nothing
  // partial is ever visible. With Publish::move, `built` is gone afterwards either way.
  std::optional<std::string> store(const std::string& key, const std::string& built,
                                   const std::string& depfile, std::filesystem::file_time_type build_start,
                                   Publish how, const std::string& source = "") const;

 private:
  std::string dir_;
  std::string ext_;
  UnrecordedDirs unrecorded_;
};

}  // namespace quorvane::adapters::cpp::build
