// The rule proposer: the `transforms` globs against the catalogue order, equal candidates for equal evidence,
// the shared catalogue left unbound, and a budget that is never touched.
#include <gtest/gtest.h>

#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "adapters/proposer/rules.hpp"

using namespace quorvane;
using namespace quorvane::adapters::proposer;
namespace t = quorvane::adapters::cpp::transforms;

namespace {

// `both` fills a vector by push_back over a known trip count and takes a vector by value.
const std::string SOURCE = R"SRC(#include <vector>
long both(std::vector<int> in, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(in[i % 3]);
  }
  long s = 0;
  for (int x : out) s += x;
  return s + (long)in.size();
}

int plain(int x) { return x + 1; }
)SRC";

// Builds a new target on each call with only `symbol` set, so no state passes between proposals;
// an empty symbol stands for a file with no hot function, as the last row of the glob table uses
// it.
engine::Evidence evidence(const std::string& symbol) {
  auto target = std::make_shared<engine::Target>();
  target->symbol = symbol;
  return engine::Evidence{.target = target, .source = SOURCE};
}

// The given list replaces the config's own value even when it is empty, so the "empty list" row
// tests an explicit empty list and not the default.
engine::Config with_transforms(std::vector<std::string> globs) {
  engine::Config c;
  c.transforms = std::move(globs);
  return c;
}

TEST(RuleProposer, GlobsAgainstTheCatalogueOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> globs;
    std::string symbol;
    // No value means that `propose` must return no candidate at all.
    std::optional<std::string> want;
  };
  // `both` has a site for the push_back rule and one for the by-value rule, so the winner shows
  // which ids a glob let through. For example, "[!r]*" shuts out reserve_before_pushback by its
  // first letter, and the answer becomes pass_by_const_ref.
  const std::vector<Case> cases = {
      {"default", {"*"}, "both", "reserve_before_pushback"},
      {"empty list means all", {}, "both", "reserve_before_pushback"},
      {"later pattern order does not matter", {"pass_by_const_ref", "reserve_*"}, "both", "reserve_before_pushback"},
      {"only the latter two", {"fuse_map_lookup", "pass_by_const_ref"}, "both", "pass_by_const_ref"},
      {"case-sensitive", {"RESERVE_BEFORE_PUSHBACK", "Pass_By_Const_Ref"}, "both", std::nullopt},
      {"bracket set", {"[p]ass_by_const_ref"}, "both", "pass_by_const_ref"},
      {"negated set", {"[!r]*"}, "both", "pass_by_const_ref"},
      {"question mark", {"pass_by_const_re?"}, "both", "pass_by_const_ref"},
      {"unclosed bracket is literal", {"[pass_by_const_ref"}, "both", std::nullopt},
      {"no pattern matches any id", {"nothing_*"}, "both", std::nullopt},
      {"nothing in the function", {"*"}, "plain", std::nullopt},
      {"no hot function: the whole file is searched", {"pass_by_const_ref"}, "", "pass_by_const_ref"},
  };
  for (const auto& c : cases) {
    RuleProposer p(with_transforms(c.globs));
    auto cand = p.propose(evidence(c.symbol), engine::Priors{});
    ASSERT_EQ(cand.has_value(), c.want.has_value()) << c.name;
    // Both sides are known to be empty here, so there is no candidate to dereference.
    if (!cand) continue;
    EXPECT_EQ(cand->transform->name(), c.want) << c.name;
  }
}

TEST(RuleProposer, EnabledFollowsFnmatch) {
  RuleProposer reserve(with_transforms({"reserve_*"}));
  int on = 0;
  // Walks the real catalogue, so the count below changes whenever an id starting with "reserve_"
  // is added or removed.
  for (const auto& e : t::ALL()) on += reserve.enabled(*e->name()) ? 1 : 0;
  EXPECT_EQ(on, 3);
  EXPECT_TRUE(RuleProposer(with_transforms({"a/*"})).enabled("a/b/c"));  // "/" is an ordinary character
  EXPECT_TRUE(RuleProposer(with_transforms({"\\x"})).enabled("\\x"));     // no escapes
}

TEST(RuleProposer, EqualEvidenceEqualCandidatesAndTheCatalogueStaysUnbound) {
  auto budget = std::make_shared<runtime::Budget>("0");
  RuleProposer p(engine::Config{}, budget);
  auto a = p.propose(evidence("both"), engine::Priors{});
  // The rejected id is the very one the first call proposed; equal results show that the rules
  // take no account of earlier rejections.
  auto b = p.propose(evidence("both"), engine::Priors{.rejected_transforms = {"reserve_before_pushback"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->transform->name(), b->transform->name());
  EXPECT_EQ(a->contract.precondition, b->contract.precondition);
  EXPECT_EQ(a->contract.postcondition, b->contract.postcondition);
  EXPECT_EQ(a->rationale, "vector grown by push_back with no prior reserve()");
  EXPECT_EQ(a->rationale, b->rationale);
  EXPECT_NE(a->transform, b->transform);  // a fresh copy every time

  // The candidate holds the general transform type, and the cast reaches `target_func`; ownership
  // stays with `a`.
  auto* bound = dynamic_cast<t::Transform*>(a->transform.get());
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->target_func(), "both");
  // Checked after two proposals: had `propose` bound a catalogue entry instead of its copy, that
  // entry would now name "both".
  for (const auto& e : t::ALL()) EXPECT_FALSE(e->target_func()) << *e->name();
  EXPECT_EQ(budget->calls(), 0);  // a spent budget stops no rule
}

}  // namespace
