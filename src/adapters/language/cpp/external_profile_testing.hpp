// Hook for tests of the profile reader.
#pragma once

namespace quorvane::adapters::cpp::testing {

// Forgets every memoized profile.
void reset_profile_memo();

}  // namespace quorvane::adapters::cpp::testing
