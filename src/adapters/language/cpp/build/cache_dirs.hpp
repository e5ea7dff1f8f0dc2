// Where the build caches live: folders of the per-user cache root "<temp dir>/quorvane-<uid>".
#pragma once

#include <string>
#include <string_view>

#include "util/cache_root.hpp"

namespace quorvane::adapters::cpp::build {

// The name of the per-user cache root, before "-<uid>".
inline constexpr std::string_view CACHE_PREFIX = "quorvane";

// The cache folder `name` (e.g. "quorvane-exe"), created private when missing; throws OSError as
// util::cache_dir does.
inline std::string cache_dir(std::string_view name) { return util::cache_dir(CACHE_PREFIX, name); }

}  // namespace quorvane::adapters::cpp::build
