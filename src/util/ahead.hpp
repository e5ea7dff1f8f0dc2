// Work started before it is known to be wanted, on a thread of its own with a stop of its own. Destroying
// the holder stops the work and waits for it, so nothing the work uses can go first. When no thread can be
// started the holder stays empty, and the caller does the work itself once it is wanted.
#pragma once

#include <future>
#include <stop_token>
#include <system_error>
#include <utility>

namespace quorvane::util {

template <class T>
class Ahead {
 public:
  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() {
    if (!result_.valid()) return;
    stop_.request_stop();
    result_.wait();
  }

  // Calls `work(stop_token)` on a new thread; does nothing when work was started already.
  template <class F>
  void start(F&& work) {
    if (result_.valid()) return;
    try {
      result_ = std::async(std::launch::async, std::forward<F>(work), stop_.get_token());
    } catch (const std::system_error&) {
      // No thread to be had: started() stays false.
    }
  }

  bool started() const noexcept { return result_.valid(); }
  // The work's result, or what it threw; once.
  T get() { return result_.get(); }
  // The work is not wanted after all: its token says so.
  void stop() noexcept { stop_.request_stop(); }
  std::stop_token token() const noexcept { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::future<T> result_;
};

}  // namespace quorvane::util
