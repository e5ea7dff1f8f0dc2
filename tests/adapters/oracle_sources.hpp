// The small function pair the oracle tests decide on: a sum and a variant that computes the same in another
// way.
#pragma once

namespace quorvane::testutil {

inline constexpr const char* ORACLE_ORIG =
    "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; "
    "}\n";
inline constexpr const char* ORACLE_VAR =
    "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x * 1; return "
    "s; }\n";

}  // namespace quorvane::testutil
