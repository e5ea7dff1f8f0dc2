// The in-place source swap of the project oracles: the variant stands in the real source file while the
// project's own commands run, its original saved in the workspace first, and written back afterwards; a run
// killed in between is repaired by recover_swaps at the next start. One project lock keeps every swap of a
// project apart, in this process and in others.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "engine/workspace.hpp"

namespace quorvane::adapters::performance {

enum class LockWait { block, give_up };

// One project's span from baseline to write-back, apart from every other in this process and in others.
// With LockWait::give_up a project already held is not waited for: held() is then false.
class ProjectLock {
 public:
  explicit ProjectLock(const std::filesystem::path& workspace, LockWait wait = LockWait::block);
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  bool held() const noexcept { return fd_ >= 0; }

 private:
  std::mutex* mutex_ = nullptr;
  int fd_ = -1;
};

// The variant in the real file, the original saved first under the workspace.
class Swap {
 public:
  // The path is made absolute, so that a later recovery from another directory finds the same file.
  Swap(const std::filesystem::path& workspace, const std::filesystem::path& file, std::string original,
       std::string variant);

  // Writes the original back, unless the file no longer holds the variant: then it is left, and so is the
  // saved copy, and the call throws.
  void restore();

 private:
  std::filesystem::path file_;
  std::string original_, variant_;
  std::filesystem::path record_;
};

// Runs `during` with the variant in place and always writes the original back.
template <typename F>
auto with_variant(const std::filesystem::path& workspace, const std::filesystem::path& file,
                  const std::string& original, const std::string& variant, F&& during) {
  Swap swap(workspace, file, original, variant);
  try {
    auto result = during();
    swap.restore();
    return result;
  } catch (...) {
    swap.restore();  // a failing write-back replaces the error on its way out
    throw;
  }
}

// Restores every source file whose original bytes a swap saved in `workspace` (a .quorvane directory) and
// never wrote back, when the file still holds the variant or is gone (a relative path only when it holds the
// variant). A file changed since keeps its content and its saved copy. Never throws: what it cannot restore
// stays saved and is listed in `kept`. Costs one directory look-up when nothing is saved; never waits for a
// project whose swap is in progress.
engine::workspace::SwapRecovery recover_swaps(const std::filesystem::path& workspace);

// Where the swap of `file` saves the original, and the lock file: the workspace found from the file's
// directory, else a per-user folder under the temporary directory for the project folder `cwd`; nothing is
// created in the user's tree.
std::filesystem::path swap_workspace(const std::filesystem::path& file, const std::string& cwd);

// recover_swaps over every per-user folder that swap_workspace made, summed.
engine::workspace::SwapRecovery recover_user_swaps();

}  // namespace quorvane::adapters::performance
