// What the loop is doing right now, for a surface that shows a run is alive: each decision as it starts, its
// stages (building, checking, measuring) and its end. The sink belongs to the thread that set it; a run on
// that thread reports to it, and a run on any other thread reports nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::engine::progress {

inline constexpr std::string_view BUILDING = "building";
inline constexpr std::string_view CHECKING = "checking";
inline constexpr std::string_view MEASURING = "measuring";

struct Step {
  std::string function{};
  std::string transform{};
  std::string stage{};    // one of the three words while the decision runs; empty at its end
  std::string outcome{};  // at the end: "ACCEPT", or "REJECT (reason)"
};

using Sink = std::function<void(const Step&)>;

// Sets the calling thread's sink for its lifetime, and restores the previous one after.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

// A decision of the calling thread's run: reports its start ("building") when made and its end with the
// outcome given to `end` (or, when never given, with no outcome as it goes out of scope).
class Decision {
 public:
  Decision(std::string function, std::string transform);
  ~Decision();
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;
  void end(std::string outcome);

 private:
  bool ended_ = false;
};

// Reports, outside any decision, what the calling thread's run waits for before `function` can be decided
// ("waiting for the model at … (up to 180 s)"): a step of the transform "model" with `what` as its stage.
void waiting(std::string function, std::string what);

// Reports `stage` of the calling thread's current decision; nothing without one.
void stage(std::string_view stage);

// A function that reports stages of the calling thread's current decision from any thread; a no-op one when
// there is none.
std::function<void(std::string_view)> stage_reporter();

}  // namespace quorvane::engine::progress
