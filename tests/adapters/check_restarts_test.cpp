// The restarts after failed inputs run at once, and the check still reads as one run restarted in order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"

namespace perf = quorvane::adapters::performance;
namespace rt = quorvane::runtime;

namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace

TEST(CheckRestarts, RunAtOnceTheyGiveWhatOneRunInOrderGives) {
  struct Row {
    const char* name;
    int lines;
    std::set<std::string> die;  // inputs on which the program runs past the bound
    int ran_through;            // inputs tried before the rest is left untried
  };
  std::set<std::string> all;
  for (int i = 0; i < 260; ++i) all.insert(std::to_string(i));
  std::set<std::string> most;
  for (int i = 0; i < 60; ++i)
    if (i % 3 == 0 || i > 50) most.insert(std::to_string(i));
  const std::vector<Row> rows = {
      {"a few failures among passes", 60, most, 60},
      {"the last input alone", 10, {"9"}, 10},
      {"a failure on every input: the rest is untried after the last one counted", 260, all,
       perf::MAX_FAILED_INPUTS},
  };
  // The program meets the bound by ending (a restart goes on after the input), or in a child of its own,
  // whose line stands for the input while the run goes on: the same check either way.
  for (const bool in_child : {false, true})
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + std::string(in_child ? ", in a child" : ", by ending the run"));
      std::mutex m;
      int runs = 0;
      const auto runner =
          quorvane::testutil::shared_fake([&](const std::vector<std::string>&, const rt::RunOptions& o) {
            {
              std::lock_guard lock(m);
              ++runs;
            }
            std::string out;
            for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
              if (r.die.count(line) && in_child) {
                out += "#bound\n#end\n";
                continue;
              }
              if (r.die.count(line)) return rt::RunResult{out, "", 86, false};
              out += "v" + line + "\n#again\n#same\n#end\n";
            }
            return rt::RunResult{out, "", 0, false};
          });
      const std::vector<std::string> lines = numbered(r.lines);
      const perf::CheckRun c =
          perf::run_check(*runner, "/bin/h", lines, perf::Sanitized::no, perf::OnFailure::go_on, 5);
      ASSERT_EQ(c.inputs.size(), lines.size());
      EXPECT_FALSE(c.at_exit);
      for (int i = 0; i < r.lines; ++i) {
        SCOPED_TRACE(i);
        const perf::InputResult& in = c.inputs[static_cast<std::size_t>(i)];
        if (i >= r.ran_through) {
          EXPECT_FALSE(in.ran);
          continue;
        }
        EXPECT_TRUE(in.ran);
        EXPECT_EQ(in.ok, !r.die.count(lines[static_cast<std::size_t>(i)]));
        EXPECT_EQ(in.output, in.ok ? "v" + lines[static_cast<std::size_t>(i)] + "\n" : "");
        if (!in.ok) {
          EXPECT_EQ(in.failure, perf::OVER_BOUND);
        }
      }
      EXPECT_EQ(c.not_tried(), r.lines - r.ran_through);
      // Every run starts at the first input or after a failure, or where a stretch run at once begins.
      EXPECT_LE(runs, static_cast<int>(r.die.size()) + 5);
      if (in_child) {
        EXPECT_EQ(runs, 1);
      }
    }
}
