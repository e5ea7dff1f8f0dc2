/*
 * Polls /proc/<pid>/stat every 20 ms until the process has no readable entry there, is a zombie,
 * or the bound runs out.
 */
#include "process.hpp"  // same directory: the support library itself only sees its own folder

#include <fstream>
#include <string>
#include <thread>

namespace quorvane::testutil {

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    // The command name stands in parentheses and may itself contain ')', so the state letter is
    // looked for two characters after the last one: "7 (a) b) Z 1" gives Z.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quorvane::testutil
