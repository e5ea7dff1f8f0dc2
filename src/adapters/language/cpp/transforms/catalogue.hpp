// The seven deterministic rule transforms, in order of preference: the rule proposer offers the first enabled
// entry that matches. Built once per process, never changed, shared by every thread.
#pragma once

#include <memory>
#include <vector>

#include "adapters/language/cpp/transforms/base.hpp"
#include "adapters/language/cpp/transforms/fuse_map_lookup.hpp"
#include "adapters/language/cpp/transforms/list_to_vector.hpp"
#include "adapters/language/cpp/transforms/map_to_unordered_map.hpp"
#include "adapters/language/cpp/transforms/pass_by_const_ref.hpp"
#include "adapters/language/cpp/transforms/reserve.hpp"
#include "adapters/language/cpp/transforms/verbatim.hpp"

namespace quorvane::adapters::cpp::transforms {

// The catalogue, unscoped entries: reserve_before_pushback, reserve_string, reserve_unordered_map,
// map_to_unordered_map, list_to_vector, fuse_map_lookup, pass_by_const_ref. The model rewrite is not in it.
const std::vector<std::shared_ptr<const Transform>>& ALL();

}  // namespace quorvane::adapters::cpp::transforms
