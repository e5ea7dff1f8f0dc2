#include "engine/verdict_diff.hpp"

#include "util/paths.hpp"
#include "util/udiff.hpp"

namespace quorvane::engine {

std::string verdict_diff(const std::string& path, const std::string& before, const std::string& after) {
  if (before == after || !util::diff_safe_path(path)) return {};
  std::string rel = util::relpath(path, util::current_dir());
  return util::unified_diff(before, after, "a/" + rel, "b/" + rel, 3);
}

}  // namespace quorvane::engine
