// The one way a child process starts: its own process group, every descriptor close-on-exec, standard input
// written and both outputs read in one poll loop against a steady-clock deadline, resources from wait4.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace quorvane::util {

// The program could not be started: not found, not executable, or its set-up in the child failed.
class SpawnError : public OSError {
 public:
  using OSError::OSError;
};

// Bytes kept of each captured stream by default; past it the child's group is killed.
inline constexpr std::size_t DEFAULT_MAX_OUTPUT_BYTES = std::size_t{64} << 20;

// The child's descriptor that holds the write end of the channel pipe (SpawnOptions::capture_channel).
inline constexpr int CHANNEL_FD = 3;

// How to start one child.
struct SpawnOptions {
  std::optional<std::string> cwd;                    // working directory of the child; absent: the caller's
  std::optional<std::vector<std::string>> env;       // "NAME=value" entries; absent: the caller's environment
  std::optional<std::string> input;                  // written whole to standard input; absent: /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // wall-clock bound from the start; absent: none
  std::optional<long> cpu_limit_sec;                 // RLIMIT_CPU, soft = hard; absent: inherited
  // CPU time of the child's whole process group and what descends from it in other groups (user and system,
  // live processes and what they reaped), checked about once a second; past it the group is killed. Absent:
  // none.
  std::optional<std::chrono::milliseconds> group_cpu_limit;
  std::optional<long> address_space_mb;  // RLIMIT_AS, soft = hard; absent: inherited
  // A cgroup.procs file the child writes itself into before the program starts; absent: the caller's cgroup.
  std::optional<std::string> join_cgroup;
  bool capture_output = true;  // false: both outputs go to /dev/null
  // A pipe on the child's CHANNEL_FD besides its outputs, for a program's own report; read once the child
  // has ended, at most one pipe's buffer (a writer past it blocks).
  bool capture_channel = false;
  std::size_t max_output_bytes = DEFAULT_MAX_OUTPUT_BYTES;  // per captured stream; more kills the group
  std::stop_token stop{};  // once requested, the group is killed and the run ends stopped
};

// What the child did. Outputs are raw bytes.
struct ProcResult {
  std::string out;
  std::string err;
  std::string channel;  // what the channel held when the child ended (capture_channel)
  // Exit status, or minus the signal number; meaningless when timed_out, never 0 when output_capped.
  int returncode = 0;
  bool timed_out = false;  // the deadline passed: the child's group was killed
  // A stream passed max_output_bytes: the group was killed and the outputs end at the cap.
  bool output_capped = false;
  bool stopped = false;        // the caller's stop ended the run (or came before it): the outputs are partial
  bool cpu_exhausted = false;  // the group used its group_cpu_limit: the group was killed
  long max_rss_kb = 0;         // from wait4
  double user_sec = 0.0;
  double sys_sec = 0.0;
};

// The limit this process runs under for `resource` (RLIMIT_AS or RLIMIT_FSIZE), in the shell's words:
// "ulimit -v 300000" (KiB), "ulimit -f 8" (1024-byte blocks); none when it is unlimited.
std::optional<std::string> ulimit_words(int resource);

// Full path of an executable named `name` on `search_path` (colon-separated; absent: $PATH, or
// "/bin:/usr/bin" when unset). A name with a '/' is returned as it is when it names an executable file.
std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> search_path = std::nullopt);

// Starts `argv` (non-empty; argv[0] resolved on $PATH before anything is created) and waits for it.
// On a time-out, once the group has used its CPU limit, or when a captured stream passes `max_output_bytes`,
// the whole process group is killed, with what descends from it in other groups, and the child reaped; a
// capped run keeps at most `max_output_bytes` of each stream and is never a success; a stop ends the run the
// same way (seen within one poll slice) and nothing starts once it is set. When the child has exited but a
// process it left behind still holds the output pipes, the group is killed after a short grace so the wait
// stays bounded. Throws SpawnError when the program or the working directory cannot be used, and Interrupted
// (after killing the group) when the interrupt flag is set while waiting.
ProcResult run_process(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// CPU seconds (user and system) used so far by the live members of process group `pgid` and the live
// processes descending from them in other groups (a sandbox's own session), each with what it has reaped of
// its own children; 0 when none can be read.
double group_cpu_seconds(int pgid);

// Foreground mode, for commands the user watches and may answer (a download's progress, sudo's password
// prompt): the child stays in the caller's process group (one started in a group of its own would be stopped
// on reading the terminal), inherits standard input, output and error, runs without a time-out, and sees no
// other descriptor of ours. Standard output and error are flushed first so our lines come out before the
// child's. Returns the exit status, or minus the signal number. Throws SpawnError when the program cannot be
// started, and Interrupted once the child has ended when the interrupt flag was set meanwhile (SIGINT is
// passed on to the child if it did not get its own from the terminal).
int run_foreground(const std::vector<std::string>& argv);

}  // namespace quorvane::util
