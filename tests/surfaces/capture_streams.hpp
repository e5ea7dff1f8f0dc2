// Captures what a command prints to std::cout and std::cerr for one scope, as the daemon does.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace quorvane::testutil {

class CaptureStreams {
 public:
  CaptureStreams() : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CaptureStreams() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  CaptureStreams(const CaptureStreams&) = delete;
  CaptureStreams& operator=(const CaptureStreams&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

}  // namespace quorvane::testutil
