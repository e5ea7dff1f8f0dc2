// The guarded entry points over a scripted facade: a facade that fails to load, a detector that throws,
// nothing found, a site found; the pattern fallbacks for vector growth and std::map.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp;

namespace {

// How the fake answers: Throws raises a runtime_error, Empty gives an empty list or no value, and
// Found gives the scripted record.
enum class Mode { Throws, Empty, Found };

// Every question answers according to `mode`; the sites of each kind are the scripted record twice.
class ScriptedFacade : public analysis::Facade {
 public:
  Mode mode = Mode::Found;
  // Takes precedence over `mode`: when set, a question throws Interrupted whatever the mode says.
  bool interrupt = false;
  // Counts questions, including those that end in an exception, so zero proves that the facade was
  // not asked.
  int calls = 0;
  // Starts with a value no test passes, so flags that were received empty can be told from flags
  // that never arrived.
  analysis::ParseFlags last_flags{"unset"};

  // The offsets need not fit any source text. What matters is the function name "tree", which does
  // not occur in PATTERN_SRC, so a result carrying it must have come from this facade and not from
  // the patterns.
  GrowthSite growth{.func = "tree", .var = "t", .bound = "n", .insert_at = 1, .elem_type = "int"};
  MapSite map{.func = "tree", .var = "m", .key = "int", .val = "int", .type_start = 2, .type_end = 10};
  ListSite list{.func = "tree", .var = "l", .elem = "int", .type_start = 3, .type_end = 12};
  FuseSite fuse{.func = "tree",
                .var = "m",
                .key = "k",
                .if_start = 1,
                .cond_start = 4,
                .cond_end = 14,
                .accesses = {{20, 27}},
                .indent = "  "};
  ByValSite byval{.func = "tree", .start = 7, .end = 9, .new_text = "const S& s", .old_text = "S s"};

  std::vector<std::string> parse_errors(const std::string&, const analysis::ParseFlags& flags) override {
    // Stored before the answer is built, as in the other overrides, because building it may throw.
    last_flags = flags;
    return many<std::string>("boom");
  }
  std::optional<analysis::FunctionFacts> function_facts(const std::string&, const std::string& f,
                                                        const analysis::ParseFlags& flags) override {
    last_flags = flags;
    return one(analysis::FunctionFacts{.qualified_name = f, .signature = {{"int"}, "int"}});
  }
  std::vector<std::string> template_candidates(const std::string&,
                                               const analysis::ParseFlags& flags) override {
    last_flags = flags;
    return many<std::string>("tpl");
  }
  std::optional<std::string> side_effect_reason(const std::string&, const std::string& f,
                                                const analysis::ParseFlags& flags) override {
    last_flags = flags;
    // The function name is worked into the text, so a test can see that the name passed to the
    // entry point reached the facade.
    return one<std::string>("performs I/O (" + f + ")");
  }
  Sites sites(SiteKind kind, const std::string&, const analysis::ParseFlags& flags) override {
    last_flags = flags;
    // The three growth kinds share one record type and therefore one scripted record; the others
    // have a record of their own.
    switch (kind) {
      case SiteKind::growth:
      case SiteKind::string_growth:
      case SiteKind::umap_growth:
        return many(growth);
      case SiteKind::map:
        return many(map);
      case SiteKind::list:
        return many(list);
      case SiteKind::fuse:
        return many(fuse);
      case SiteKind::byval:
        return many(byval);
    }
    // Each kind listed above returns inside the switch, so this serves only a value outside them
    // and gives the function a return on every path.
    return std::vector<GrowthSite>{};
  }
  std::vector<std::string> all_functions(const std::string&, const analysis::ParseFlags& flags) override {
    last_flags = flags;
    return many<std::string>("tree");
  }
  std::optional<Span> func_span(const std::string&, const std::string&,
                                const analysis::ParseFlags& flags) override {
    last_flags = flags;
    return one(Span{0, 5});
  }

 private:
  // Runs at the start of each answer. The count goes up before either throw, and the interrupt is
  // tested before the mode.
  void tick() {
    ++calls;
    if (interrupt) throw Interrupted();
    if (mode == Mode::Throws) throw std::runtime_error("detector failed");
  }
  template <class T>
  std::vector<T> many(T v) {
    tick();
    // Two equal records let a test tell the list form, of size 2, from the pattern fallback, which
    // gives one site for PATTERN_SRC.
    if (mode == Mode::Found) return {v, v};
    return {};
  }
  template <class T>
  std::optional<T> one(T v) {
    tick();
    if (mode == Mode::Found) return v;
    return std::nullopt;
  }
};

// A grown vector and a map that only the patterns see (the scripted facade never reads the text).
const std::string PATTERN_SRC =
    "int pat(int n) {\n  std::vector<int> v;\n  std::map<int, int> m;\n"
    "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return 0;\n}\n";
// Holds neither a vector nor a map, so the patterns find nothing in it either.
const std::string EMPTY_SRC = "int x = 1;\n";

// Swaps the facade loader for one that serves the scripted facade. googletest builds a new fixture
// object for each test, so the mode, the flags and the counters start from their defaults every
// time.
class DetectEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture owns the fake: the facade gets a pointer that does not delete it.
    previous_ = analysis::testing::set_facade_loader([this]() -> std::shared_ptr<analysis::Facade> {
      // Counted before the possible throw, so a failed load counts as well.
      ++loads_;
      if (unavailable_) throw NotImplementedError("libclang unavailable");
      return std::shared_ptr<analysis::Facade>(&facade_, [](analysis::Facade*) {});
    });
  }
  // Must run before the fixture is destroyed, since the installed loader holds `this`.
  void TearDown() override { analysis::testing::set_facade_loader(previous_); }

  ScriptedFacade facade_;
  bool unavailable_ = false;
  int loads_ = 0;
  analysis::testing::FacadeLoader previous_;
};

}  // namespace

TEST_F(DetectEntry, SitesFoundPassThroughUnchanged) {
  // The mode is still Found here. Equality with the scripted record shows that the entry point
  // neither replaces nor edits what the facade returns.
  EXPECT_EQ(detect_growth(PATTERN_SRC), facade_.growth);
  EXPECT_EQ(detect_all_growth(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_growth_in(PATTERN_SRC, "tree"), facade_.growth);
  EXPECT_EQ(detect_map(PATTERN_SRC), facade_.map);
  EXPECT_EQ(detect_all_map(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_map_in(PATTERN_SRC, "tree"), facade_.map);
  EXPECT_EQ(detect_all_string_growth(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_string_growth_in(PATTERN_SRC, "tree"), facade_.growth);
  EXPECT_EQ(detect_all_umap_growth(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_umap_growth_in(PATTERN_SRC, "tree"), facade_.growth);
  EXPECT_EQ(detect_list(PATTERN_SRC), facade_.list);
  EXPECT_EQ(detect_all_list(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_list_in(PATTERN_SRC, "tree"), facade_.list);
  EXPECT_EQ(detect_fuse(PATTERN_SRC), facade_.fuse);
  EXPECT_EQ(detect_all_fuse(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_fuse_in(PATTERN_SRC, "tree"), facade_.fuse);
  EXPECT_EQ(detect_byval_params(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_byval_in(PATTERN_SRC, "tree"), facade_.byval);
  // The repeated name comes back twice: the entry point passes the list on without removing
  // duplicates.
  EXPECT_EQ(detect_all_functions(PATTERN_SRC), (std::vector<std::string>{"tree", "tree"}));
  EXPECT_EQ(detect_func_span(PATTERN_SRC, "tree"), (Span{0, 5}));
  EXPECT_EQ(detect_parse_errors(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_template_candidates(PATTERN_SRC).size(), 2u);
  EXPECT_EQ(detect_side_effect_reason(PATTERN_SRC, "tree"), "performs I/O (tree)");
}

// Without a fallback, "unavailable", "throws" and "nothing found" look the same to the caller.
TEST_F(DetectEntry, NoFallbackKindsGiveEmptyResults) {
  for (int scenario = 0; scenario < 3; ++scenario) {
    // Scenario 0 fails in the loader, scenario 1 loads but throws from the question, and scenario
    // 2 loads and answers with nothing.
    unavailable_ = scenario == 0;
    facade_.mode = scenario == 1 ? Mode::Throws : Mode::Empty;
    SCOPED_TRACE(scenario);
    EXPECT_TRUE(detect_all_string_growth(PATTERN_SRC).empty());
    // "pat" is the function that PATTERN_SRC really defines, so an empty result does not come from
    // asking for a name absent from the text.
    EXPECT_FALSE(detect_string_growth_in(PATTERN_SRC, "pat"));
    EXPECT_TRUE(detect_all_umap_growth(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_umap_growth_in(PATTERN_SRC, "pat"));
    EXPECT_FALSE(detect_list(PATTERN_SRC));
    EXPECT_TRUE(detect_all_list(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_list_in(PATTERN_SRC, "pat"));
    EXPECT_FALSE(detect_fuse(PATTERN_SRC));
    EXPECT_TRUE(detect_all_fuse(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_fuse_in(PATTERN_SRC, "pat"));
    EXPECT_TRUE(detect_byval_params(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_byval_in(PATTERN_SRC, "pat"));
    EXPECT_TRUE(detect_all_functions(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_func_span(PATTERN_SRC, "pat"));
    EXPECT_TRUE(detect_parse_errors(PATTERN_SRC).empty());
    EXPECT_TRUE(detect_template_candidates(PATTERN_SRC).empty());
    EXPECT_FALSE(detect_side_effect_reason(PATTERN_SRC, "pat"));
  }
}

TEST_F(DetectEntry, FallbackKindsUsePatternsOnAnyFailure) {
  for (int scenario = 0; scenario < 3; ++scenario) {
    // The same three scenarios as above, but vector growth and std::map have patterns to fall back
    // on, so each scenario must give the same site.
    unavailable_ = scenario == 0;
    facade_.mode = scenario == 1 ? Mode::Throws : Mode::Empty;
    SCOPED_TRACE(scenario);
    auto g = detect_growth(PATTERN_SRC);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->func, "pat");
    EXPECT_EQ(g->var, "v");
    EXPECT_EQ(g->bound, "n");
    auto all = detect_all_growth(PATTERN_SRC);
    // The facade would have given two records, so a single one shows that the list form wraps the
    // one pattern site.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], *g);
    EXPECT_EQ(detect_growth_in(PATTERN_SRC, "pat"), g);
    // The name filters the pattern site: a different name and an empty name both match nothing,
    // while no name at all accepts the site as it is.
    EXPECT_FALSE(detect_growth_in(PATTERN_SRC, "other"));
    EXPECT_FALSE(detect_growth_in(PATTERN_SRC, ""));
    EXPECT_EQ(detect_growth_in(PATTERN_SRC, std::nullopt), g);
    auto m = detect_map(PATTERN_SRC);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->var, "m");
    // The span covers the type name alone and stops before the template arguments.
    EXPECT_EQ(PATTERN_SRC.substr(m->type_start, m->type_end - m->type_start), "std::map");
    EXPECT_EQ(detect_all_map(PATTERN_SRC), std::vector<MapSite>{*m});
    EXPECT_EQ(detect_map_in(PATTERN_SRC, "pat"), m);
    EXPECT_FALSE(detect_map_in(PATTERN_SRC, "other"));
    EXPECT_FALSE(detect_map_in(PATTERN_SRC, ""));
    EXPECT_EQ(detect_map_in(PATTERN_SRC, std::nullopt), m);
    // Neither path finds anything: a fresh empty list, no value.
    EXPECT_TRUE(detect_all_growth(EMPTY_SRC).empty());
    EXPECT_TRUE(detect_all_map(EMPTY_SRC).empty());
    EXPECT_FALSE(detect_growth(EMPTY_SRC));
    EXPECT_FALSE(detect_map(EMPTY_SRC));
  }
}

TEST_F(DetectEntry, TreeSitesWinOverPatterns) {
  auto all = detect_all_growth(PATTERN_SRC);
  // The facade's two sites are returned by themselves: the pattern site for "pat" is not appended,
  // or the size would be 3.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].func, "tree");
  // The named tree detector found nothing for "pat": the pattern site of "pat" answers.
  EXPECT_EQ(detect_growth_in(PATTERN_SRC, "pat")->var, "v");
}

TEST_F(DetectEntry, GrowthInWithoutNameSkipsTheTreeDetector) {
  facade_.calls = 0;
  // The facade is in Found mode and would answer with "tree". Getting "pat" and a call count of
  // zero shows that only the patterns were used.
  auto g = detect_growth_in(PATTERN_SRC, std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->func, "pat");
  EXPECT_EQ(facade_.calls, 0);
  // An orphan pattern site (no header before it) is returned only when no name is asked for.
  std::string orphan = "std::vector<int> v; void f() { v.push_back(1); }";
  // Silences the facade, so the query for "f" below can be answered by the patterns alone.
  facade_.mode = Mode::Empty;
  EXPECT_EQ(detect_growth_in(orphan, std::nullopt)->func, std::nullopt);
  EXPECT_FALSE(detect_growth_in(orphan, "f"));
}

TEST_F(DetectEntry, NamelessQueriesDoNotLoadTheFacade) {
  loads_ = 0;
  // An absent name and an empty one are treated alike here: both are turned down before the loader
  // runs.
  for (const std::optional<std::string>& name :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    EXPECT_FALSE(detect_string_growth_in(PATTERN_SRC, name));
    EXPECT_FALSE(detect_list_in(PATTERN_SRC, name));
    EXPECT_FALSE(detect_fuse_in(PATTERN_SRC, name));
    EXPECT_FALSE(detect_umap_growth_in(PATTERN_SRC, name));
    EXPECT_FALSE(detect_byval_in(PATTERN_SRC, name));
  }
  // The loader counts each call, so zero means that not even a failed attempt was made.
  EXPECT_EQ(loads_, 0);
}

TEST_F(DetectEntry, FailedLoadIsRetriedNextCall) {
  // Fails the first load and then lets the second succeed. If the failure were remembered, the
  // second question would still come back empty.
  unavailable_ = true;
  EXPECT_TRUE(detect_all_functions(PATTERN_SRC).empty());
  unavailable_ = false;
  EXPECT_EQ(detect_all_functions(PATTERN_SRC).size(), 2u);
  // One failed load and one successful load.
  EXPECT_EQ(loads_, 2);
}

TEST_F(DetectEntry, ParseFlagsTravelWithEachQuestion) {
  const analysis::ParseFlags flags{"-DX", "-Iinc"};
  // Each entry reaches the facade, which notes the flags it was given. The named queries use
  // "tree" like the scripted records.
  const std::function<void(const analysis::ParseFlags&)> questions[] = {
      [](const analysis::ParseFlags& f) { detect_all_growth(PATTERN_SRC, f); },
      [](const analysis::ParseFlags& f) { detect_map_in(PATTERN_SRC, "tree", f); },
      [](const analysis::ParseFlags& f) { detect_byval_params(PATTERN_SRC, f); },
      [](const analysis::ParseFlags& f) { detect_all_functions(PATTERN_SRC, f); },
      [](const analysis::ParseFlags& f) { detect_func_span(PATTERN_SRC, "tree", f); },
      [](const analysis::ParseFlags& f) { detect_parse_errors(PATTERN_SRC, f); },
      [](const analysis::ParseFlags& f) { detect_template_candidates(PATTERN_SRC, f); },
      [](const analysis::ParseFlags& f) { detect_side_effect_reason(PATTERN_SRC, "tree", f); },
  };
  for (std::size_t i = 0; i < std::size(questions); ++i) {
    // The same question is asked first with flags and then without, so flags kept from the first
    // round would show up in the second.
    questions[i](flags);
    EXPECT_EQ(facade_.last_flags, flags) << i;
    // Nothing stays behind for the next question that gives none.
    questions[i]({});
    EXPECT_TRUE(facade_.last_flags.empty()) << i;
  }
}

TEST_F(DetectEntry, InterruptIsNotSwallowed) {
  // An interrupt has to pass through the guard that swallows the runtime_error of the Throws mode.
  // It must also win over the pattern fallback: the second expectation asks for vector growth,
  // where a pattern site is available.
  facade_.interrupt = true;
  EXPECT_THROW(detect_all_fuse(PATTERN_SRC), Interrupted);
  EXPECT_THROW(detect_growth(PATTERN_SRC), Interrupted);
  EXPECT_THROW(detect_all_functions(PATTERN_SRC, {"-DX"}), Interrupted);
}

TEST_F(DetectEntry, ResultsAreFreshCopies) {
  auto a = detect_all_list(PATTERN_SRC);
  // Emptying the caller's list must not shorten the answer to the next call.
  a.clear();
  EXPECT_EQ(detect_all_list(PATTERN_SRC).size(), 2u);
}
