// Where one command writes: the process's standard streams, or the buffers of a daemon's request.
#pragma once

#include <iostream>

namespace quorvane::surfaces::cli {

// The two streams a command and what it calls write to, handed down with the run: the daemon runs a
// client's command into buffers of its own without touching the process's streams.
struct Output {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

}  // namespace quorvane::surfaces::cli
