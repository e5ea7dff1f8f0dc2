// The restarts after failed inputs run at once, and the check still reads as one run restarted in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "runtime/harness_protocol.hpp"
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

// A check run of a program that runs past the bound on the inputs in `die`: it ends there, or, `in_child`,
// meets it in a child of its own and goes on. `seen` hears each input it reaches; in a child, an input
// `unrun` names is answered as having met the bound, unreached, as the harness answers a larger one of its
// family.
rt::RunResult checked(const rt::RunOptions& o, const std::set<std::string>& die, bool in_child,
                      const std::function<void(const std::string&)>& seen,
                      const std::function<bool(const std::string&)>& unrun = {}) {
  std::string out;
  for (const auto& line : perf::input_lines(o.input_text.value_or(""))) {
    if (in_child && unrun && unrun(line)) {
      out += "#bound\n#end\n";
      continue;
    }
    seen(line);
    if (die.count(line) && in_child) {
      out += "#bound\n#end\n";
      continue;
    }
    if (die.count(line)) return rt::RunResult{out, "", 86, false};
    out += "v" + line + "\n#again\n#same\n#end\n";
  }
  return rt::RunResult{out, "", 0, false};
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
            return checked(o, r.die, in_child, [](const std::string&) {});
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

// Another build's check of the same original starts before the primary's failures are known: what it gives
// must be what one run in order of the inputs left gives, and no input the primary met the bound on runs
// again.
TEST(CheckRestarts, BesideAnotherCheckItGivesWhatOneRunInOrderGives) {
  namespace hp = quorvane::runtime::harness_protocol;
  const auto extreme = [](int k) {
    return std::to_string((std::uint64_t{1} << hp::HELD_EXTREME_BIT) | static_cast<std::uint64_t>(k));
  };
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::set<std::string> die;                      // inputs past the bound
    std::optional<std::vector<std::string>> known;  // the other check's failures
    std::vector<std::string> left;                  // the lines the check is over
  };
  std::vector<std::string> mixed = {"1", "2", extreme(0), "3", extreme(1), extreme(2) + " 7"};
  std::vector<std::string> many;
  std::set<std::string> many_die;
  for (int i = 0; i < 500; ++i) {
    many.push_back(std::to_string(i + 10));
    if (i % 2 == 0) many_die.insert(many.back());
  }
  for (int k = 0; k < 30; ++k) {
    many.push_back(extreme(k));
    many_die.insert(many.back());
  }
  // Every other plain input of `many` fails in both, the first 40 failures are known: the cut after repeated
  // failures falls where one run of what is left puts it.
  std::vector<std::string> many_known;
  for (int i = 0; i < 80; i += 2) many_known.push_back(many[static_cast<std::size_t>(i)]);
  std::vector<std::string> many_left;
  for (const auto& l : many)
    if (std::find(many_known.begin(), many_known.end(), l) == many_known.end()) many_left.push_back(l);
  const std::vector<Row> rows = {
      {"the other check knows nothing", mixed, {extreme(1)}, std::nullopt, mixed},
      {"the extreme input it met the bound on is left out",
       mixed,
       {extreme(1)},
       std::vector<std::string>{extreme(1)},
       {"1", "2", extreme(0), "3", extreme(2) + " 7"}},
      {"a plain input it failed on leaves too, run or not",
       mixed,
       {"2", extreme(1)},
       std::vector<std::string>{"2", extreme(1)},
       {"1", extreme(0), "3", extreme(2) + " 7"}},
      {"it failed on every input: all stay",
       {"1", extreme(0)},
       {"1", extreme(0)},
       std::vector<std::string>{"1", extreme(0)},
       {"1", extreme(0)}},
      {"failures past the limit", many, many_die, many_known, many_left},
  };
  for (const bool in_child : {false, true})
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + std::string(in_child ? ", in a child" : ", by ending the run"));
      std::mutex m;
      bool known_asked = false;
      std::vector<std::string> ran_before, ran_after;
      const auto program = [&](const std::vector<std::string>&, const rt::RunOptions& o) {
        return checked(o, r.die, in_child, [&](const std::string& line) {
          std::lock_guard lock(m);
          (known_asked ? ran_after : ran_before).push_back(line);
        });
      };
      const auto runner = quorvane::testutil::shared_fake(program);
      std::vector<std::string> lines = r.lines;
      const perf::CheckRun c = perf::run_check_beside(
          *runner, "/bin/h", lines,
          [&] {
            std::lock_guard lock(m);
            known_asked = true;
            return r.known;
          },
          5);
      EXPECT_EQ(lines, r.left);
      const auto alone = quorvane::testutil::shared_fake(program);
      const perf::CheckRun in_order =
          perf::run_check(*alone, "/bin/h", r.left, perf::Sanitized::no, perf::OnFailure::go_on, 5);
      ASSERT_EQ(c.inputs.size(), in_order.inputs.size());
      for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.inputs[i].ran, in_order.inputs[i].ran);
        EXPECT_EQ(c.inputs[i].ok, in_order.inputs[i].ok);
        EXPECT_EQ(c.inputs[i].output, in_order.inputs[i].output);
        EXPECT_EQ(c.inputs[i].failure, in_order.inputs[i].failure);
      }
      EXPECT_EQ(c.at_exit, in_order.at_exit);
      // Only plain inputs ran before the other check's failures were known; none of those ran again after.
      for (const auto& line : ran_before) EXPECT_FALSE(perf::may_meet_bound(line)) << line;
      if (r.known && r.left.size() < r.lines.size())
        for (const auto& line : *r.known) {
          EXPECT_EQ(std::count(ran_after.begin(), ran_after.end(), line), 0) << line;
        }
    }
}

TEST(CheckRestarts, OnlyExtremeLinesMayMeetTheBound) {
  namespace hp = quorvane::runtime::harness_protocol;
  const std::uint64_t extreme = std::uint64_t{1} << hp::HELD_EXTREME_BIT;
  const std::uint64_t limit = std::uint64_t{1} << hp::HELD_LIMIT_BIT;
  const struct {
    std::string line;
    bool may;
  } rows[] = {
      {"12", false},
      {std::to_string((std::uint64_t{5} << hp::HELD_SIZE_BITS) | 40), false},
      {std::to_string(extreme | 3), true},
      {std::to_string(extreme | limit | 9), true},
      {std::to_string(static_cast<long long>(extreme | limit | 9)), true},
      {std::to_string(extreme | 3) + " 18446744073709551615", true},
      {"", false},
      {"x", false},
  };
  for (const auto& r : rows) EXPECT_EQ(perf::may_meet_bound(r.line), r.may) << r.line;
}

// An extreme input that met the bound drops the later ones that differ from it in their size alone and are
// no smaller, as the harness does in its children: a run that restarts after the bound, or runs the rest at
// once, reads the same.
TEST(CheckRestarts, ALargerInputOfAFamilyThatMetTheBoundMeetsItUnrun) {
  namespace hp = quorvane::runtime::harness_protocol;
  auto line = [](std::uint64_t seed, std::uint64_t size, const char* rest = "") {
    const std::uint64_t extreme = std::uint64_t{1} << hp::HELD_EXTREME_BIT;
    return std::to_string(extreme | (seed << hp::HELD_SIZE_BITS) | size) + rest;
  };
  const struct {
    std::string line;
    bool dies;     // the program meets the bound on it when it runs
    bool dropped;  // met the bound without running
  } rows[] = {
      {line(4, 2), false, false},         // smaller, before the bound
      {line(4, 5), true, false},          // meets it
      {"7", false, false},                // a plain size
      {line(4, 6), false, true},          // larger, the same family
      {line(4, 5), false, true},          // the same input again
      {line(4, 3), false, false},         // smaller
      {line(9, 6), false, false},         // another seed
      {line(4, 7, " 12"), false, false},  // a literal line is another family
      {line(4, 8, " 12"), true, false},   // meets it with its literal
      {line(4, 9, " 13"), false, false},  // another literal
      {line(4, 9, " 12"), false, true},   // larger, the same literal
  };
  std::vector<std::string> lines;
  std::set<std::string> die;
  for (const auto& r : rows) {
    lines.push_back(r.line);
    if (r.dies) die.insert(r.line);
  }
  for (const bool in_child : {false, true}) {
    SCOPED_TRACE(in_child ? "in a child" : "by ending the run");
    std::mutex m;
    std::vector<std::string> ran;
    // In a child, the fake leaves out what the harness leaves out; ending the run, it runs them all.
    const auto runner =
        quorvane::testutil::shared_fake([&](const std::vector<std::string>&, const rt::RunOptions& o) {
          return checked(
              o, die, in_child,
              [&](const std::string& l) {
                std::lock_guard lock(m);
                ran.push_back(l);
              },
              [&](const std::string& l) {
                std::lock_guard lock(m);
                return std::any_of(std::begin(rows), std::end(rows), [&](const auto& r) {
                  return r.dropped && r.line == l && std::count(ran.begin(), ran.end(), l) == 0;
                });
              });
        });
    const perf::CheckRun c =
        perf::run_check(*runner, "/bin/h", lines, perf::Sanitized::no, perf::OnFailure::go_on, 5);
    ASSERT_EQ(c.inputs.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(c.inputs[i].ran);
      EXPECT_EQ(c.inputs[i].ok, !rows[i].dies && !rows[i].dropped);
      EXPECT_EQ(c.inputs[i].failure, c.inputs[i].ok ? "" : std::string(perf::OVER_BOUND));
    }
  }
}
