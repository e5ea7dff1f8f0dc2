/*
 * Finds a build output in two steps: a manifest named by the key alone lists the headers with
 * their digests, and the SHA-1 of that manifest completes the entry's file name. A lookup reads
 * the manifest, hashes the listed headers again and then checks that the entry is there. A store
 * turns the depfile into a manifest, publishes the entry and publishes the manifest last. The
 * store's methods change no member, so threads and processes meet only through the files in the
 * folder.
 */
#include "adapters/language/cpp/build/dep_cache.hpp"

#include <unistd.h>

#include <system_error>

#include "adapters/language/cpp/build/dep_cache_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace quorvane::adapters::cpp::build {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DIGEST_HEX = 64;

// "<sha256> <path>\0" per header, in depfile order.
std::optional<std::string> read_manifest(const std::string& path) {
  try {
    return util::read_bytes(path);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

// An empty manifest passes: a build with no recorded headers depends on its key alone.
bool headers_unchanged(const std::string& manifest) {
  std::size_t pos = 0;
  while (pos < manifest.size()) {
    std::size_t end = manifest.find('\0', pos);
    // A record holds at least 66 characters before its NUL: 64 of digest, a space and one of path.
    // A manifest cut short or malformed counts as changed, so it costs a rebuild and is not
    // trusted.
    if (end == std::string::npos || end - pos < DIGEST_HEX + 2 || manifest[pos + DIGEST_HEX] != ' ')
      return false;
    std::string digest = manifest.substr(pos, DIGEST_HEX);
    // The NUL alone ends the path, so a header path with spaces in it survives.
    std::string header = manifest.substr(pos + DIGEST_HEX + 1, end - pos - DIGEST_HEX - 1);
    try {
      if (util::sha256_hex(util::read_bytes(header)) != digest) return false;
    } catch (const OSError&) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

}  // namespace

namespace detail {

std::vector<std::string> parse_depfile(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  auto flush = [&] {
    if (have) words.push_back(cur);
    cur.clear();
    have = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char d = text[i + 1];
      if (d == '\n' || (d == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) {
        flush();
        // The index stops on the newline itself, and the loop's own step then passes it: one
        // further for "\n", two for "\r\n".
        i += d == '\n' ? 1 : 2;
        continue;
      }
      // A backslash before any other character falls through to the end of the loop and stays in
      // the word.
      if (d == ' ' || d == '#' || d == '\\') {
        cur += d;
        have = true;
        ++i;
        continue;
      }
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      cur += '$';
      have = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
      continue;
    }
    cur += c;
    have = true;
  }
  // The text may end without a newline, which would otherwise lose the last word.
  flush();
  // Everything up to the word ending in ':' names targets.
  std::vector<std::string> prereqs;
  bool in_targets = true;
  for (auto& w : words) {
    if (in_targets) {
      if (!w.empty() && w.back() == ':') in_targets = false;
      continue;
    }
    prereqs.push_back(std::move(w));
  }
  return prereqs;
}

bool under_any(const std::string& path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    // The root needs its own case: in "/a.h" the character after the prefix "/" is "a", not a
    // slash.
    if (d == "/") return true;
    // The slash after the prefix keeps "/usr/include" from covering "/usr/include2/a.h".
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/') return true;
  }
  return false;
}

}  // namespace detail

DepCache::DepCache(std::string dir, std::string ext, UnrecordedDirs unrecorded)
    : dir_(std::move(dir)), ext_(std::move(ext)), unrecorded_(std::move(unrecorded)) {}

std::optional<std::string> DepCache::lookup(const std::string& key) const {
  auto manifest = read_manifest(dir_ + "/" + key + std::string(MANIFEST_EXT));
  if (!manifest || !headers_unchanged(*manifest)) return std::nullopt;
  // The name depends on the manifest's bytes, so an output built from other header contents is not
  // found through this manifest.
  std::string entry = dir_ + "/" + key + "." + util::sha1_hex(*manifest) + ext_;
  // A manifest can outlive its entry, and that too is a miss.
  if (!util::exists(entry)) return std::nullopt;
  return entry;
}

std::string DepCache::tmp_path(const std::string& key) const {
  return util::unique_tmp(dir_ + "/" + key + ext_);
}

std::optional<std::string> DepCache::store(const std::string& key, const std::string& built,
                                           const std::string& depfile, fs::file_time_type build_start,
                                           Publish how, const std::string& source) const {
  auto publish = [&]() -> std::optional<std::string> {
    std::vector<std::string> prereqs = detail::parse_depfile(util::read_bytes(depfile));
    std::optional<std::vector<std::string>> unrecorded;
    std::string manifest;
    // Relative paths are resolved against this process's current directory, so the compiler must
    // have run there. The manifest then holds absolute paths, which a lookup can read from another
    // directory.
    const std::string main = source.empty() ? "" : util::absolute_lexical(source, util::current_dir());
    for (std::size_t i = 1; i < prereqs.size(); ++i) {
      std::string header = util::absolute_lexical(prereqs[i], util::current_dir());
      if (header == main) continue;
      // The answer is kept for the rest of the loop, so the callback runs at most once per store.
      if (!unrecorded) unrecorded = unrecorded_ ? unrecorded_() : std::vector<std::string>{};
      if (detail::under_any(header, *unrecorded)) continue;
      // An edit while the build ran may or may not be in the output: such a build is not kept.
      if (fs::last_write_time(header) >= build_start) return std::nullopt;
      manifest += util::sha256_hex(util::read_bytes(header));
      manifest += ' ';
      manifest += header;
      manifest += '\0';
    }
    std::string entry = dir_ + "/" + key + "." + util::sha1_hex(manifest) + ext_;
    if (how == Publish::move) {
      util::publish_rename(built, entry);
    } else {
      util::publish_copy(built, entry);
    }
    // The entry is complete before any manifest names it.
    util::publish_new(dir_ + "/" + key + std::string(MANIFEST_EXT), manifest);
    return entry;
  };
  std::optional<std::string> entry;
  try {
    entry = publish();
  } catch (const OSError&) {
  } catch (const fs::filesystem_error&) {
  } catch (const std::system_error&) {
  }
  // A failed move must not leave its temporary in the cache folder. If the rename worked and a
  // later step failed, the file is already gone and the unlink does nothing; a copied file stays
  // with the caller.
  if (!entry && how == Publish::move) ::unlink(built.c_str());
  return entry;
}

}  // namespace quorvane::adapters::cpp::build
