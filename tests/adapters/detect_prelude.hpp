// The minimal standard containers the detector tests parse their sources after.
#pragma once

#include <string>

#include "util/file_read.hpp"

namespace quorvane::testutil {

// The fixture's text, read once.
inline const std::string& prelude() {
  static const std::string text = util::read_text(std::string(QUORVANE_FIXTURES) + "/detect/std_prelude.hpp");
  return text;
}

}  // namespace quorvane::testutil
