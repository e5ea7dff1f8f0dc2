// Hook for tests of the sanitizer probes.
#pragma once

namespace quorvane::adapters::cpp::build::testing {

// Forgets the three memoized sanitizer answers.
void reset_toolchains();

}  // namespace quorvane::adapters::cpp::build::testing
