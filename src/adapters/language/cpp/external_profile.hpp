// External profiles (a JSON object, `perf report --stdio`, a gprof flat profile or plain "symbol cost" lines)
// read into a map from leaf function name to self-cost, so that ns::Foo::bar(int) ranks the source's `bar`.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace quorvane::adapters::cpp {

// Leaf function name to cost, in the profile's own unit.
using ProfileMap = std::map<std::string, double>;

// The profile at `path`, read as lenient UTF-8 with universal newlines; empty when it cannot be read or holds
// nothing recognised. Memoized process-wide per path text (the 8 most recently used); callers share the map.
std::shared_ptr<const ProfileMap> load_profile(const std::string& path);

}  // namespace quorvane::adapters::cpp
