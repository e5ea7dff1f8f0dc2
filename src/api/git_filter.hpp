// Which files of the project git reports as changed, for codebase mode's changed-files filter.
#pragma once

#include <set>
#include <string>

#include "runtime/sandbox.hpp"

namespace quorvane::api {

// Files that differ between the working tree and `ref` ("" for HEAD), plus untracked files that are not
// ignored; absolute, normal, resolved through links as far as they exist. Best effort: without git or a
// repository, or when a command fails, the answer is smaller or empty. A `ref` starting with "-" is a
// ValueError before git runs. git starts through `runner`.
std::set<std::string> git_changed(const std::string& cc_path, const std::string& ref,
                                  const runtime::ProcessRunner& runner = runtime::sandbox_runner());

}  // namespace quorvane::api
