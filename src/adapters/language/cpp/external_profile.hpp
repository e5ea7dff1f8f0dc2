// External profiles (a JSON object, `perf report --stdio`, a gprof flat profile or plain "symbol cost" lines)
// read into a map from leaf function name to self-cost, so that ns::Foo::bar(int) ranks the source's `bar`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::adapters::cpp {

// Leaf function name to cost, in the profile's own unit.
using ProfileMap = std::map<std::string, double>;

// The profile at `path`, read as lenient UTF-8 with universal newlines; empty when it cannot be read or holds
// nothing recognised. Memoized process-wide per path text (the 8 most recently used); callers share the map.
std::shared_ptr<const ProfileMap> load_profile(const std::string& path);

namespace detail {

// Detects the format of a whole profile text and sums the costs per leaf name.
ProfileMap parse_profile(std::string_view text);

// The bare identifier of a symbol: no parameter list, template arguments or qualification; possibly empty.
std::string leaf(std::string_view symbol);

// A whole text as a real number: optional sign, digits with an optional fraction and exponent, or inf,
// infinity or nan in any case; white space around it allowed. None for anything else (hex, "nan(...)").
std::optional<double> read_float(std::string_view text);

}  // namespace detail

}  // namespace quorvane::adapters::cpp
