#include "engine/progress.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace quorvane::engine::progress {
namespace {

// The current decision, shared with the stage reporters handed to other threads.
struct Current {
  std::mutex mu;
  Step step;
};

struct ThreadProgress {
  Sink sink{};
  std::shared_ptr<Current> current{};
};

ThreadProgress& here() {
  thread_local ThreadProgress p;
  return p;
}

}  // namespace

ScopedSink::ScopedSink(Sink sink) : previous_(std::exchange(here().sink, std::move(sink))) {}

ScopedSink::~ScopedSink() { here().sink = std::move(previous_); }

Decision::Decision(std::string function, std::string transform) {
  ThreadProgress& p = here();
  if (!p.sink) return;
  p.current = std::make_shared<Current>();
  p.current->step = Step{
      .function = std::move(function), .transform = std::move(transform), .stage = std::string(BUILDING)};
  p.sink(p.current->step);
}

Decision::~Decision() {
  if (!ended_) end({});
}

void Decision::end(std::string outcome) {
  ended_ = true;
  ThreadProgress& p = here();
  if (!p.sink || !p.current) return;
  Step last;
  {
    std::lock_guard lock(p.current->mu);
    last = p.current->step;
    p.current->step.stage.clear();  // a late reporter says nothing after the end
  }
  last.stage.clear();
  last.outcome = std::move(outcome);
  p.current.reset();
  p.sink(last);
}

void waiting(std::string function, std::string what) {
  ThreadProgress& p = here();
  if (!p.sink || p.current) return;  // inside a decision its own stages speak
  p.sink(Step{.function = std::move(function), .transform = "model", .stage = std::move(what)});
}

void stage(std::string_view word) { stage_reporter()(word); }

std::function<void(std::string_view)> stage_reporter() {
  ThreadProgress& p = here();
  if (!p.sink || !p.current) return [](std::string_view) {};
  return [sink = p.sink, current = p.current](std::string_view word) {
    Step s;
    {
      std::lock_guard lock(current->mu);
      // Each stage once, in order; nothing once the decision has ended.
      if (current->step.stage.empty() || current->step.stage == word) return;
      current->step.stage = std::string(word);
      s = current->step;
    }
    sink(s);
  };
}

}  // namespace quorvane::engine::progress
