// Every detector over real C++ sources installed on this machine: nothing throws out of the entry points,
// nothing hangs, and every site's offsets read back the text they claim. Bounded samples keep it to seconds;
// bench/detect_bench sweeps the whole googletest tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/detect_internal.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/analysis/safety.hpp"
#include "adapters/language/cpp/analysis/safety_internal.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/pattern_fallback.hpp"
#include "util/file_read.hpp"

namespace fs = std::filesystem;
namespace cpp = quorvane::adapters::cpp;
namespace an = quorvane::adapters::cpp::analysis;

namespace {

// Collects the regular files below `root` whose extension is in `suffixes`. Filesystem errors go
// into an error_code instead of being thrown, and a root that is not a directory gives an empty
// list, which the tests turn into a skip.
std::vector<fs::path> sources_under(const fs::path& root, const std::vector<std::string>& suffixes) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // `ec` is shared by the stepping in the loop header and by the file test below. A successful
    // increment clears it, so this check sees the result of the last step and not an old file
    // test.
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    // A header without an extension, such as `vector`, yields an empty string here, so a caller
    // has to list "" among the suffixes to get it.
    std::string ext = it->path().extension().string();
    if (std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end()) out.push_back(it->path());
  }
  // Directory iteration has no specified order. Sorting makes the sample taken from this list the
  // same on each run over the same tree.
  std::sort(out.begin(), out.end());
  return out;
}

// Every `step`-th path, at most `limit` of them: a fixed, spread-out sample.
std::vector<fs::path> sample(const std::vector<fs::path>& all, std::size_t limit) {
  std::vector<fs::path> out;
  if (all.empty()) return out;
  // `limit` must not be zero, as it divides. With 1000 paths and a limit of 400 the step is 2, so
  // indexes 0 to 798 are taken and the rest stay out. With 300 paths the quotient is 0, and max
  // raises it to 1 so that the loop advances.
  std::size_t step = std::max<std::size_t>(1, all.size() / limit);
  for (std::size_t i = 0; i < all.size() && out.size() < limit; i += step) out.push_back(all[i]);
  return out;
}

// Half-open [a, b). A bad span returns a marker instead of letting substr throw, so the comparison
// in the caller fails with readable text. Testing a > b first also keeps b - a from wrapping
// around.
std::string slice(const std::string& s, std::size_t a, std::size_t b) {
  if (a > b || b > s.size()) return "<out of range>";
  return s.substr(a, b - a);
}

// Checks one source against the rules a rewriter of the text would rely on. It returns void
// because ASSERT_* needs that; a fatal failure ends the checks for this source while the calling
// test goes on.
void check_sites(const std::string& src, const an::ParseFlags& flags) {
  for (const auto& g : cpp::detect_all_growth(src, flags)) EXPECT_LE(g.insert_at, src.size());
  for (const auto& g : cpp::detect_all_string_growth(src, flags)) EXPECT_LE(g.insert_at, src.size());
  // Unlike the two growth kinds above, a map site must carry a bound that is not empty, so both
  // the optional and its text are tested.
  for (const auto& g : cpp::detect_all_umap_growth(src, flags)) {
    EXPECT_LE(g.insert_at, src.size());
    EXPECT_TRUE(g.bound && !g.bound->empty());
  }
  for (const auto& m : cpp::detect_all_map(src, flags))
    EXPECT_EQ(slice(src, m.type_start, m.type_end), "std::map");
  for (const auto& l : cpp::detect_all_list(src, flags))
    EXPECT_EQ(slice(src, l.type_start, l.type_end), "std::list");
  for (const auto& f : cpp::detect_all_fuse(src, flags)) {
    EXPECT_EQ(slice(src, f.if_start, f.if_start + 2), "if");
    EXPECT_LT(f.if_start, f.cond_start);
    EXPECT_LT(f.cond_start, f.cond_end);
    ASSERT_FALSE(f.accesses.empty());
    // Starting from the end of the condition and moving to the end of each access proves that the
    // accesses lie behind the condition, in ascending order and without overlap.
    std::size_t prev = f.cond_end;
    for (const auto& [a, b] : f.accesses) {
      EXPECT_LE(prev, a);
      EXPECT_LT(a, b);
      // An access such as `m[k]` or `m.at(k)` has to begin with the very variable the site names.
      EXPECT_EQ(slice(src, a, a + f.var.size()), f.var);
      prev = b;
    }
  }
  for (const auto& b : cpp::detect_byval_params(src, flags)) {
    EXPECT_EQ(slice(src, b.start, b.end), b.old_text);
    // A parameter with a default argument is not a site, so no reported text may contain an equals
    // sign.
    EXPECT_EQ(b.old_text.find('='), std::string::npos);
    EXPECT_NE(b.new_text, b.old_text);
  }
  for (const auto& name : cpp::detect_all_functions(src, flags)) {
    // Names and spans come from two separate questions. A name that was listed must also be found
    // again, with a span that is not empty.
    auto span = cpp::detect_func_span(src, name, flags);
    ASSERT_TRUE(span) << name;
    EXPECT_LE(span->second, src.size());
    EXPECT_LT(span->first, span->second);
  }
  (void)cpp::detect_parse_errors(src, flags);
  (void)cpp::detect_template_candidates(src, flags);
}

// The two smallest googletest sources: each still pulls in the whole of gtest.h, which dominates the time.
std::vector<fs::path> smallest_gtest_sources() {
  auto files = sources_under("/usr/src/googletest/googletest/src", {".cc", ".cpp"});
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
  // Guarded because resize would otherwise pad a shorter list with empty paths.
  if (files.size() > 2) files.resize(2);
  return files;
}

// Built on first use and kept for the whole run, so the returned reference stays valid for the
// subjects and threads that use it.
const an::ParseFlags& gtest_flags() {
  static const an::ParseFlags flags{"-I/usr/src/googletest/googletest", "-I/usr/src/googletest/googlemock",
                                    "-I/usr/src/googletest/googletest/include",
                                    "-I/usr/src/googletest/googlemock/include"};
  return flags;
}

// The position in this array is the index into UnitResults::sites. asked() and fresh() both follow
// it, and expect_same() uses it to name a kind that differs.
constexpr cpp::SiteKind KINDS[] = {
    cpp::SiteKind::growth, cpp::SiteKind::string_growth, cpp::SiteKind::umap_growth, cpp::SiteKind::map,
    cpp::SiteKind::list,   cpp::SiteKind::fuse,          cpp::SiteKind::byval};

// Everything a parsed unit keeps of its analyses, for one source.
struct UnitResults {
  std::vector<cpp::Sites> sites;  // in KINDS order
  std::vector<std::string> names;
  std::vector<std::optional<cpp::Span>> spans;  // of each name, then of a name that is not there
  std::vector<std::string> templates;
};

void expect_same(const UnitResults& got, const UnitResults& want) {
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(got.sites.size(), want.sites.size());
  for (std::size_t i = 0; i < got.sites.size(); ++i)
    EXPECT_TRUE(got.sites[i] == want.sites[i]) << "site kind " << static_cast<int>(KINDS[i]);
  EXPECT_EQ(got.names, want.names);
  EXPECT_EQ(got.spans, want.spans);
  EXPECT_EQ(got.templates, want.templates);
}

// Through the analyses, as every caller asks: kept results after the first question. The kinds go in reverse,
// so that a kept list read back under another kind's key shows.
UnitResults asked(const std::string& src, const an::ParseFlags& flags) {
  UnitResults r;
  // Sized up front, since the slots are filled from the back.
  r.sites.resize(std::size(KINDS));
  // The test reads i before the decrement, so with seven kinds the body sees 6 down to 0 and the
  // unsigned counter is not used after it wraps.
  for (std::size_t i = std::size(KINDS); i-- > 0;) r.sites[i] = an::sites(KINDS[i], src, flags);
  r.names = an::all_functions(src, flags);
  for (const auto& n : r.names) r.spans.push_back(an::func_span(src, n, flags));
  // Asks for a name no subject defines. fresh() appends an empty optional at the same position, so
  // a miss has to be reported as no value.
  r.spans.push_back(an::func_span(src, "not_a_function_here", flags));
  r.templates = an::template_candidates(src, flags);
  return r;
}

// Computed afresh over the unit, the names and spans by a walk of the function list of its own.
UnitResults fresh(const std::string& src, const an::ParseFlags& flags) {
  an::FunctionListPtr list = an::infile_funcs(src, flags);
  // The guard lives until the function returns, so the walks over the cursors and the unit all run
  // under the list's lock.
  auto lk = list->lock();
  UnitResults r;
  for (cpp::SiteKind k : KINDS) r.sites.push_back(an::detail::collect_sites(k, *list));
  std::set<std::string> seen;
  for (CXCursor fn : list->funcs) {
    std::string name = an::spelling(fn);
    // The set drops repeats while the vector keeps the order of first appearance: two definitions
    // of `g` give one entry.
    if (!name.empty() && seen.insert(name).second) r.names.push_back(name);
  }
  for (const auto& n : r.names) {
    for (CXCursor fn : list->funcs) {
      if (an::spelling(fn) != n) continue;
      r.spans.push_back(cpp::Span{an::detail::extent_start(fn), an::detail::extent_end(fn)});
      // The first definition of a name supplies its span, so for the overloaded `g` it is the one
      // taking an int.
      break;
    }
  }
  r.spans.push_back(std::nullopt);
  r.templates = an::detail::collect_template_candidates(*list->unit);
  return r;
}

// Every kind of site, a function defined twice under one name, and a template candidate.
const std::string& every_kind_source() {
  // Read and joined once. In `f`, the loop grows v, str and u, the look-up of k in m followed by
  // m.at(k) is the fuse site, and by_value is the by-value parameter.
  static const std::string text =
      quorvane::util::read_text(std::string(QUORVANE_FIXTURES) + "/detect/std_prelude.hpp") +
      "int f(std::map<int, int>& m, int k, int n, std::string by_value) {\n"
      "  std::vector<int> v; std::string str; std::list<int> l; std::unordered_map<int, int> u;\n"
      "  std::map<int, int> local;\n"
      "  for (int i = 0; i < n; ++i) { v.push_back(i); str += 'c'; l.push_back(i); u[i] = i; }\n"
      "  if (m.count(k)) return m.at(k) + local[0];\n"
      "  return static_cast<int>(v.size() + str.size());\n"
      "}\n"
      "int g(int n) { std::vector<int> w; for (int i = 0; i < n; ++i) w.push_back(i); return n; }\n"
      "int g(double d) { return static_cast<int>(d); }\n"
      "template <class T> void t(std::vector<T>& v, T x) { v.push_back(x); }\n";
  return text;
}

}  // namespace

TEST(DetectCorpus, SyntaxTreeDetectorsOverInstalledSources) {
  auto files = smallest_gtest_sources();
  if (files.empty()) GTEST_SKIP() << "no C++ sources under /usr/src/googletest";
  // Guards against an empty pass: if nothing parsed, the loops in check_sites() would have no
  // sites to test and would succeed.
  std::size_t functions = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::string src = quorvane::util::read_bytes(f);
    check_sites(src, gtest_flags());
    functions += cpp::detect_all_functions(src, gtest_flags()).size();
  }
  EXPECT_GT(functions, 0u);
}

TEST(DetectCorpus, KeptResultsEqualFreshOnes) {
  struct Subject {
    std::string name;
    std::string text;
    an::ParseFlags flags;
  };
  std::vector<Subject> subjects{{"every kind", every_kind_source(), {}}};
  for (const auto& f : smallest_gtest_sources())
    subjects.push_back({f.string(), quorvane::util::read_bytes(f), gtest_flags()});

  {
    // Shows first that the made-up source gives at least one site of each kind. Otherwise the
    // comparisons below could hold between empty lists.
    UnitResults all = asked(every_kind_source(), {});
    for (std::size_t i = 0; i < all.sites.size(); ++i)
      EXPECT_FALSE(std::visit([](const auto& l) { return l.empty(); }, all.sites[i]))
          << static_cast<int>(KINDS[i]);
    EXPECT_EQ(all.names, (std::vector<std::string>{"f", "g"}));
    EXPECT_EQ(all.templates, std::vector<std::string>{"t"});
  }

  for (const auto& s : subjects) {
    SCOPED_TRACE(s.name);
    // Computed once per subject and used as the reference for the first answers, the kept ones and
    // those of the threads.
    UnitResults want = fresh(s.text, s.flags);
    expect_same(asked(s.text, s.flags), want);
    expect_same(asked(s.text, s.flags), want);  // now every answer is a kept one

    // Workers ask about one unit at once, each with its own flags.
    std::vector<UnitResults> got(4);
    // `got` has its full size before a thread starts, so its elements do not move. The lambda's
    // reference leads to the element itself, and each worker writes to its own.
    std::vector<std::thread> workers;
    for (auto& g : got) workers.emplace_back([&] { g = asked(s.text, s.flags); });
    // The results may be read only after the joins, which also order the workers' writes before
    // the comparisons.
    for (auto& w : workers) w.join();
    for (const auto& g : got) expect_same(g, want);
  }
}

TEST(DetectCorpus, PatternFallbacksOverStandardHeaders) {
  auto files = sample(sources_under("/usr/include/c++/12", {".h", ".hpp", ".tcc", ""}), 400);
  if (files.empty()) GTEST_SKIP() << "no headers under /usr/include/c++/12";
  std::size_t sites = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::string src = quorvane::util::read_bytes(f);
    if (auto g = cpp::growth_regex(src)) {
      ++sites;
      // The insertion point lies just past the semicolon that ends the declaration, so the
      // character before it must be that semicolon.
      EXPECT_EQ(src[g->insert_at - 1], ';');
    }
    if (auto m = cpp::map_regex(src)) {
      ++sites;
      EXPECT_EQ(slice(src, m->type_start, m->type_end), "std::map");
    }
  }
  // The count goes into the test report and is not asserted, because it depends on the headers
  // installed.
  RecordProperty("pattern_sites", static_cast<int>(sites));
}
