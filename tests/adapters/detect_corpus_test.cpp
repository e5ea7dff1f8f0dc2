// Every detector over real C++ sources installed on this machine: nothing throws out of the entry points,
// nothing hangs, and every site's offsets read back the text they claim. Bounded samples keep it to seconds;
// bench/detect_bench sweeps the whole googletest tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/pattern_fallback.hpp"
#include "util/file_read.hpp"

namespace fs = std::filesystem;
namespace cpp = quorvane::adapters::cpp;
namespace an = quorvane::adapters::cpp::analysis;

namespace {

std::vector<fs::path> sources_under(const fs::path& root, const std::vector<std::string>& suffixes) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::string ext = it->path().extension().string();
    if (std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every `step`-th path, at most `limit` of them: a fixed, spread-out sample.
std::vector<fs::path> sample(const std::vector<fs::path>& all, std::size_t limit) {
  std::vector<fs::path> out;
  if (all.empty()) return out;
  std::size_t step = std::max<std::size_t>(1, all.size() / limit);
  for (std::size_t i = 0; i < all.size() && out.size() < limit; i += step) out.push_back(all[i]);
  return out;
}

std::string slice(const std::string& s, std::size_t a, std::size_t b) {
  if (a > b || b > s.size()) return "<out of range>";
  return s.substr(a, b - a);
}

void check_sites(const std::string& src) {
  for (const auto& g : cpp::detect_all_growth(src)) EXPECT_LE(g.insert_at, src.size());
  for (const auto& g : cpp::detect_all_string_growth(src)) EXPECT_LE(g.insert_at, src.size());
  for (const auto& g : cpp::detect_all_umap_growth(src)) {
    EXPECT_LE(g.insert_at, src.size());
    EXPECT_TRUE(g.bound && !g.bound->empty());
  }
  for (const auto& m : cpp::detect_all_map(src)) EXPECT_EQ(slice(src, m.type_start, m.type_end), "std::map");
  for (const auto& l : cpp::detect_all_list(src))
    EXPECT_EQ(slice(src, l.type_start, l.type_end), "std::list");
  for (const auto& f : cpp::detect_all_fuse(src)) {
    EXPECT_EQ(slice(src, f.if_start, f.if_start + 2), "if");
    EXPECT_LT(f.if_start, f.cond_start);
    EXPECT_LT(f.cond_start, f.cond_end);
    ASSERT_FALSE(f.accesses.empty());
    std::size_t prev = f.cond_end;
    for (const auto& [a, b] : f.accesses) {
      EXPECT_LE(prev, a);
      EXPECT_LT(a, b);
      EXPECT_EQ(slice(src, a, a + f.var.size()), f.var);
      prev = b;
    }
  }
  for (const auto& b : cpp::detect_byval_params(src)) {
    EXPECT_EQ(slice(src, b.start, b.end), b.old_text);
    EXPECT_EQ(b.old_text.find('='), std::string::npos);
    EXPECT_NE(b.new_text, b.old_text);
  }
  for (const auto& name : cpp::detect_all_functions(src)) {
    auto span = cpp::detect_func_span(src, name);
    ASSERT_TRUE(span) << name;
    EXPECT_LE(span->second, src.size());
    EXPECT_LT(span->first, span->second);
  }
  (void)cpp::detect_parse_errors(src);
  (void)cpp::detect_template_candidates(src);
}

}  // namespace

TEST(DetectCorpus, SyntaxTreeDetectorsOverInstalledSources) {
  // The two smallest sources: each still pulls in the whole of gtest.h, which dominates the time.
  auto files = sources_under("/usr/src/googletest/googletest/src", {".cc", ".cpp"});
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
  if (files.size() > 2) files.resize(2);
  if (files.empty()) GTEST_SKIP() << "no C++ sources under /usr/src/googletest";
  cpp::set_parse_flags(an::ParseFlags{"-I/usr/src/googletest/googletest", "-I/usr/src/googletest/googlemock",
                                      "-I/usr/src/googletest/googletest/include",
                                      "-I/usr/src/googletest/googlemock/include"});
  std::size_t functions = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::string src = quorvane::util::read_bytes(f);
    check_sites(src);
    functions += cpp::detect_all_functions(src).size();
  }
  cpp::set_parse_flags(std::nullopt);
  EXPECT_GT(functions, 0u);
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
      EXPECT_EQ(src[g->insert_at - 1], ';');
    }
    if (auto m = cpp::map_regex(src)) {
      ++sites;
      EXPECT_EQ(slice(src, m->type_start, m->type_end), "std::map");
    }
  }
  RecordProperty("pattern_sites", static_cast<int>(sites));
}
