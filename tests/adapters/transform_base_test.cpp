// The transform base (bind copies, default candidates, the precondition is matches) and the catalogue.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "engine/words.hpp"

namespace t = quorvane::adapters::cpp::transforms;
namespace engine = quorvane::engine;

namespace {

// Matches when the source holds "hit"; rewrites nothing.
class Probe final : public t::TransformOf<Probe> {
 public:
  // "probe" is the only thing Probe hands to its base. A bound copy has to carry the name along,
  // and it must still be a Probe when seen through the pointer that bind returns.
  Probe() : TransformOf("probe") {}
  engine::Contract contract() const override { return {}; }
  bool matches(const std::string& source) const override { return source.find("hit") != std::string::npos; }
  t::RewriteResult rewrite(const std::string&) const override { return std::nullopt; }
};

// Leaves out `rewrite`, so it stays abstract.
class NoRewrite : public t::Transform {
 public:
  NoRewrite() : Transform("x") {}
  engine::Contract contract() const override { return {}; }
  bool matches(const std::string&) const override { return false; }
};

TEST(TransformBase, BindCopiesAndLeavesTheOriginalUnscoped) {
  // Checked at compile time: a transform that leaves out rewrite cannot be instantiated, even when
  // it supplies contract and matches as NoRewrite does.
  static_assert(std::is_abstract_v<t::Transform> && std::is_abstract_v<NoRewrite> &&
                std::is_abstract_v<t::ReserveBase>);
  Probe p;
  auto a = p.bind("f");
  auto b = p.bind("g");
  // Binding an already bound copy to nullopt clears the scope in the new copy only; a keeps "f",
  // which is checked after this call.
  auto c = a->bind(std::nullopt);
  EXPECT_FALSE(p.target_func());
  EXPECT_EQ(a->target_func(), "f");
  EXPECT_EQ(b->target_func(), "g");
  EXPECT_FALSE(c->target_func());
  EXPECT_NE(dynamic_cast<Probe*>(a.get()), nullptr);
  EXPECT_EQ(a->name(), "probe");

  // Probe matches "hit", yet its candidates are empty: the default list is not derived from
  // matches.
  std::vector<std::string> first = p.candidates("hit");
  EXPECT_TRUE(first.empty());
  first.push_back("x");
  EXPECT_TRUE(p.candidates("hit").empty());

  // One evidence object serves both checks and only its source changes, so the flipped verdict can
  // come only from the text: "a hit" contains "hit", "miss" does not.
  engine::Evidence ev;
  ev.source = "a hit";
  EXPECT_TRUE(p.check_precondition(ev));
  ev.source = "miss";
  EXPECT_FALSE(p.check_precondition(ev));
}

TEST(Catalogue, ABoundCopyReadsWithTheFlagsItWasBoundWith) {
  // The list exists only under the unit's own define (a detector without a text fallback).
  const std::string src =
      "#include <list>\n#ifdef GROW\nint f(int n) {\n  std::list<int> l;\n"
      "  for (int i = 0; i < n; ++i) l.push_back(i);\n  int s = 0;\n  for (int x : l) s += x;\n  return "
      "s;\n}\n"
      "#endif\n";
  const auto& lists = t::ALL().at(4);
  // The position in the catalogue is fixed by order, so the name is asserted first; a reordered
  // list stops here rather than failing on the wrong transform.
  ASSERT_EQ(lists->name(), "list_to_vector");
  auto with = lists->bind("f", {"-DGROW"});
  EXPECT_TRUE(with->matches(src));
  EXPECT_TRUE(with->rewrite(src).has_value());
  // Flags and scope are independent: with no target function the define still applies, and f
  // becomes visible as a candidate.
  EXPECT_EQ(lists->bind(std::nullopt, {"-DGROW"})->candidates(src), std::vector<std::string>{"f"});
  // Without them, and on the catalogue entry itself, nothing of an earlier bound question stays behind.
  EXPECT_FALSE(lists->bind("f")->matches(src));
  EXPECT_TRUE(lists->candidates(src).empty());
}

TEST(Catalogue, SevenEntriesInOrderUnscoped) {
  const std::vector<std::string> names = {
      "reserve_before_pushback", "reserve_string",  "reserve_unordered_map", "map_to_unordered_map",
      "list_to_vector",          "fuse_map_lookup", "pass_by_const_ref"};
  const auto& all = t::ALL();
  // Has to be an ASSERT, because the loop indexes names by the catalogue's size.
  ASSERT_EQ(all.size(), names.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->name(), names[i]);
    EXPECT_TRUE(all[i]->rationale().has_value());
    auto bound = all[i]->bind("f");
    EXPECT_EQ(bound->target_func(), "f");
    EXPECT_EQ(bound->name(), names[i]);
  }
  // Runs after every entry has been bound to "f" above, so an entry that bind had changed in place
  // would show up here.
  for (const auto& e : all) {
    EXPECT_FALSE(e->target_func());
    EXPECT_NE(e->name(), std::string(engine::words::transform::MODEL_REWRITE));
  }
  EXPECT_EQ(&t::ALL(), &all);
}

}  // namespace
