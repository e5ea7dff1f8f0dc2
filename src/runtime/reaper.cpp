/*
 * Finds processes by an environment entry they inherited, then kills and reaps them, even when
 * their parents are already gone. The value from new_mark must be in a command's environment
 * before it starts. A SubreaperScope must live until kill_marked returns, or orphans pass to
 * another reaper and waitpid cannot collect them.
 */
#include "runtime/reaper.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"

namespace quorvane::runtime {

namespace {

std::mutex& reaper_mutex() {
  static std::mutex m;
  return m;
}
int& reaper_users() {
  static int n = 0;
  return n;
}

}  // namespace

SubreaperScope::SubreaperScope() {
  std::lock_guard lock(reaper_mutex());
  // The kernel attribute belongs to the whole process, so overlapping scopes are counted: two of
  // them give 1, 2, 1, 0, and only the last one clears it.
  if (reaper_users()++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

SubreaperScope::~SubreaperScope() {
  std::lock_guard lock(reaper_mutex());
  if (--reaper_users() == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

std::vector<pid_t> marked_processes(const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    std::string env;
    try {
      env = util::read_bytes(std::string("/proc/") + e->d_name + "/environ");
    } catch (const Error&) {
      continue;  // gone, or not ours to read
    }
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t nul = env.find('\0', at);
      const std::size_t len = (nul == std::string::npos ? env.size() : nul) - at;
      // The whole entry must match: "M=1" does not find "M=12".
      if (std::string_view(env).substr(at, len) == entry) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      at += len + 1;
    }
  }
  ::closedir(proc);
  return out;
}

void kill_marked(const std::string& entry) {
  std::set<pid_t> known;
  // The pauses add up to about 3 s at most. Scanning again catches children forked between the
  // listing and the kill.
  for (int round = 0; round < 300; ++round) {
    const std::vector<pid_t> live = marked_processes(entry);
    for (pid_t p : live) {
      ::kill(p, SIGKILL);
      known.insert(p);
    }
    bool pending = !live.empty();
    for (auto it = known.begin(); it != known.end();) {
      int status = 0;
      // A zombie no longer shows its environment, so killed pids are kept in `known` until reaped;
      // 0 means our child is still dying.
      const pid_t r = ::waitpid(*it, &status, WNOHANG);
      if (r == *it) {
        it = known.erase(it);
      } else {
        // Not (yet) our child: its parent may still have to die and hand it over.
        pending = pending || r == 0;
        ++it;
      }
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string new_mark() {
  static std::atomic<unsigned long> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return util::sha1_hex(std::to_string(::getpid()) + ":" + std::to_string(counter++) + ":" +
                        std::to_string(now))
      .substr(0, 24);
}

}  // namespace quorvane::runtime
