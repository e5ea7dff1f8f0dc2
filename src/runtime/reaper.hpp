// Project commands leave no process behind: each run marks its tree through one environment entry, and
// whatever still carries the mark when the run ends is killed and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane::runtime {

// While any instance lives, orphans of the process's children are re-parented to this process (a child
// subreaper), so that they can be found, killed and reaped instead of outliving the run.
class SubreaperScope {
 public:
  SubreaperScope();
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// A fresh mark value, unique to this process and call.
std::string new_mark();

// The live processes other than this one whose environment carries `entry` ("NAME=value").
std::vector<pid_t> marked_processes(const std::string& entry);

// Kills every process that carries `entry` and reaps those that became our children; bounded in time.
void kill_marked(const std::string& entry);

}  // namespace quorvane::runtime
