/*
 * Spares repeated runs of compilers and other tools in two independent ways. Answers are kept in
 * cache files named by the SHA-1 of their key; kept_version and keep_version add a seal on top of
 * the plain probe functions. Separately, run_probe remembers in g_rests, for the life of the
 * process, which programs timed out and declines to start them again for a while. An OSError from
 * the cache folder reads as no kept answer.
 */
#include "adapters/language/cpp/build/probe_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "adapters/language/cpp/build/cache_dirs.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/proc.hpp"

namespace quorvane::adapters::cpp::build {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> entry_of(const std::string& key) {
  try {
    return build::cache_dir("quorvane-probe") + "/" + util::sha1_hex(key);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

using Clock = std::chrono::steady_clock;

// Programs resting after a time-out: until when, and for how long the last rest was.
struct Rest {
  Clock::time_point until;
  // Zero means that no rest has been set yet, which run_probe uses to recognise a first time-out.
  Clock::duration length{};
};
std::mutex g_rest_mu;
// The key is the program as the command spells it, so two spellings of one compiler rest
// separately.
std::map<std::string, Rest> g_rests;

}  // namespace

std::string program_stamp(const runtime::ProcessRunner& runner, const std::string& name, Version version) {
  auto path = util::find_executable(name);
  if (!path) return "absent";
  std::error_code ec;
  // Links are followed first, so pointing a link at another compiler changes the stamp.
  fs::path resolved = fs::canonical(*path, ec);
  if (ec) return "absent";
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return "absent";
  std::string stamp = resolved.string() + '\0' + std::to_string(st.st_size) + '\0' +
                      std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  if (version == Version::read) {
    try {
      // A failure here discards the file details as well: the stamp is "absent", the same as for a
      // program that was not found.
      stamp += '\0' + compiler_identity(runner, name);
    } catch (const OSError&) {
      return "absent";
    }
  }
  return stamp;
}

std::optional<std::string> kept_probe(const std::string& key) {
  auto entry = entry_of(key);
  if (!entry) return std::nullopt;
  try {
    return util::read_bytes(*entry);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

void keep_probe(const std::string& key, const std::string& answer, const std::string& met) {
  auto entry = entry_of(key);
  if (!entry) return;
  try {
    // The limits go first, so a reader that sees the new answer can find its limits too. If
    // writing them throws, the answer is not kept either.
    if (!met.empty()) util::publish_new(*entry + ".limits", met);
    util::publish_new(*entry, answer);
  } catch (const OSError&) {
  }
}

std::optional<std::string> kept_probe_limits(const std::string& key) {
  auto entry = entry_of(key);
  if (!entry) return std::nullopt;
  try {
    return util::read_bytes(*entry + ".limits");
  } catch (const OSError&) {
    return std::nullopt;
  }
}

namespace {

constexpr std::string_view VERSION_HEAD = "quorvane --version answer 1\n";

// The key of a program file's kept version: none when it cannot be read.
std::optional<std::string> version_key(const std::string& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return std::nullopt;
  // The inode and change time catch a program replaced by one of equal size whose modification
  // time was preserved, as package tools and copies can do.
  return std::string("version") + '\0' + resolved + '\0' + std::to_string(st.st_size) + '\0' +
         std::to_string(st.st_ino) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + '\0' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec);
}

// The entry names its key and the answer's digest: a file cut short, copied from another key or written by
// something else reads as none.
std::string sealed_version(const std::string& key, const std::string& text) {
  return std::string(VERSION_HEAD) + util::sha1_hex(key) + '\n' + util::sha1_hex(text) + '\n' + text;
}

}  // namespace

std::optional<std::string> kept_version(const std::string& resolved) {
  const auto key = version_key(resolved);
  if (!key) return std::nullopt;
  const auto entry = kept_probe(*key);
  if (!entry || !entry->starts_with(VERSION_HEAD)) return std::nullopt;
  const std::size_t key_at = VERSION_HEAD.size();
  // Each SHA-1 takes 40 digits and a newline, so the text starts 82 bytes after the 28-byte head,
  // at 110. An entry of exactly 110 bytes holds an empty answer.
  const std::size_t text_at = key_at + 2 * (util::sha1_hex("").size() + 1);
  if (entry->size() < text_at) return std::nullopt;
  std::string text = entry->substr(text_at);
  // Sealing the text again and comparing the whole entry checks the head, the key's digest and the
  // text's digest at once.
  if (*entry != sealed_version(*key, text)) return std::nullopt;
  return text;
}

void keep_version(const std::string& resolved, const std::string& text) {
  if (const auto key = version_key(resolved)) keep_probe(*key, sealed_version(*key, text));
}

runtime::RunResult run_probe(const runtime::ProcessRunner& runner, const std::vector<std::string>& cmd,
                             const runtime::RunOptions& opts) {
  // The command must not be empty, and its first word names the program that rests.
  const std::string& program = cmd.front();
  const auto start = Clock::now();
  {
    std::lock_guard lock(g_rest_mu);
    auto it = g_rests.find(program);
    // A resting program is not started; the caller gets a result shaped like a time-out and needs
    // no separate case for it.
    if (it != g_rests.end() && start < it->second.until) return runtime::RunResult{"", "timeout", 124, true};
  }
  // The lock is not held during the run, so one slow probe does not delay others; two threads may
  // therefore probe the same program at once.
  runtime::RunResult r = runner.run(cmd, opts);
  std::lock_guard lock(g_rest_mu);
  if (!r.timed_out) {
    // A run that ends within its limit clears the rest even if it failed, so a later time-out
    // starts from the shortest rest again.
    g_rests.erase(program);
    return r;
  }
  const auto end = Clock::now();
  const auto waited = end - start;
  // A wait this short spares nothing (no real probe's bound is); only test fakes answer so fast.
  if (waited < std::chrono::seconds(1)) return r;
  Rest& rest = g_rests[program];
  // The first rest lasts as long as the wait did, and later ones double up to eight times the
  // latest wait. With waits of 5 seconds the rests are 5, 10, 20, 40 and then 40 seconds.
  rest.length = rest.length == Clock::duration{} ? waited : std::min(2 * rest.length, 8 * waited);
  rest.until = end + rest.length;
  return r;
}

namespace testing {

void reset_probe_rests() {
  std::lock_guard lock(g_rest_mu);
  // The lengths go too, so the next time-out counts as a first one.
  g_rests.clear();
}

}  // namespace testing

}  // namespace quorvane::adapters::cpp::build
