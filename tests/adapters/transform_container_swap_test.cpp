// The two container swaps: std::map to std::unordered_map only where order cannot show, std::list to
// std::vector only where no handle on an element survives a later growth.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/list_to_vector.hpp"
#include "adapters/language/cpp/transforms/map_to_unordered_map.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "transform_table.hpp"

namespace q = quorvane::adapters::cpp;
namespace t = quorvane::adapters::cpp::transforms;

namespace {

using Case = quorvane::testutil::TransformCase;

using quorvane::testutil::run_transform_table;

TEST(MapToUnorderedMap, Table) {
  const Case cases[] = {
      {"look-ups only: the type swaps and the header is added after the first include",
       R"SRC(#include <map>
int histogram(int n) {
  std::map<int, int> counts;
  for (int i = 0; i < n; ++i) counts[i % 5] += 1;
  return counts.count(3) ? counts.at(3) : 0;
}
)SRC",
       R"SRC(#include <map>
#include <unordered_map>
int histogram(int n) {
  std::unordered_map<int, int> counts;
  for (int i = 0; i < n; ++i) counts[i % 5] += 1;
  return counts.count(3) ? counts.at(3) : 0;
}
)SRC"},
      {"a find compared with end() stays legal; an existing include is not doubled",
       R"SRC(#include <map>
#include <unordered_map>
int f(int k) {
  std::map<int, int> m;
  m[1] = 2;
  auto it = m.find(k);
  return it != m.end() ? it->second : -1;
}
)SRC",
       R"SRC(#include <map>
#include <unordered_map>
int f(int k) {
  std::unordered_map<int, int> m;
  m[1] = 2;
  auto it = m.find(k);
  return it != m.end() ? it->second : -1;
}
)SRC"},
      {"a range-for shows the order", R"SRC(#include <map>
int f(int n) {
  std::map<int, int> m;
  for (int i = 0; i < n; ++i) m[i] = i;
  int s = 0;
  for (auto& kv : m) s = s * 3 + kv.first;
  return s;
}
)SRC",
       std::nullopt},
      {"begin() shows the order", R"SRC(#include <map>
int f(int n) {
  std::map<int, int> m;
  m[n] = 1;
  return m.begin()->first;
}
)SRC",
       std::nullopt},
      {"lower_bound shows the order", R"SRC(#include <map>
int f(int n) {
  std::map<int, int> m;
  m[n] = 1;
  return m.lower_bound(0)->first;
}
)SRC",
       std::nullopt},
      {"passed to another function", R"SRC(#include <map>
int g(const std::map<int, int>& m);
int f(int n) {
  std::map<int, int> m;
  m[n] = 1;
  return g(m);
}
)SRC",
       std::nullopt},
      {"bound to a reference", R"SRC(#include <map>
int f(int n) {
  std::map<int, int> m;
  auto& r = m;
  r[n] = 1;
  return (int)r.size();
}
)SRC",
       std::nullopt},
      {"captured by reference", R"SRC(#include <map>
int f(int n) {
  std::map<int, int> m;
  auto add = [&m](int k) { m[k] = 1; };
  add(n);
  return (int)m.size();
}
)SRC",
       std::nullopt},
  };
  run_transform_table(t::MapToUnorderedMap(), std::begin(cases), std::end(cases),
                      [](const std::string& s) { return q::detect_map(s).has_value(); });
}

TEST(MapToUnorderedMap, DisplayPatchAndScope) {
  const std::string src =
      "int g() { return 1; }\nint f(int k) {\n  std::map<int, long> m;\n  m[k] = 2;\n  return "
      "(int)m.count(k);\n}\n";
  t::MapToUnorderedMap tr;
  auto r = tr.rewrite(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.substr(0, 25), "#include <unordered_map>\n");  // no include at all: the very top
  EXPECT_EQ(r->second, "@@ f() @@\n-    std::map<int, long> m;\n+    std::unordered_map<int, long> m;\n");
  EXPECT_FALSE(tr.bind("g")->matches(src));
  EXPECT_EQ(tr.bind("g")->candidates(src), std::vector<std::string>{"f"});
}

TEST(ListToVector, Table) {
  const Case cases[] = {
      {"grown at the back, then iterated", R"SRC(#include <list>
int collect(int n) {
  std::list<int> items;
  for (int i = 0; i < n; ++i) items.push_back(i);
  int s = 0;
  for (int x : items) s += x;
  return s;
}
)SRC",
       R"SRC(#include <list>
#include <vector>
int collect(int n) {
  std::vector<int> items;
  for (int i = 0; i < n; ++i) items.push_back(i);
  int s = 0;
  for (int x : items) s += x;
  return s;
}
)SRC"},
      {"an iterator held across growth", R"SRC(#include <list>
int f(int n) {
  std::list<int> items;
  items.push_back(1);
  auto first = items.begin();
  for (int i = 0; i < n; ++i) items.push_back(i);
  return *first;
}
)SRC",
       std::nullopt},
      {"a reference to an element held across growth", R"SRC(#include <list>
int f(int n) {
  std::list<int> items;
  items.push_back(1);
  int& head = items.front();
  for (int i = 0; i < n; ++i) items.emplace_back(i);
  return head;
}
)SRC",
       std::nullopt},
      {"a pointer to an element taken in a range-for before growth", R"SRC(#include <list>
int f(int n) {
  std::list<int> items;
  items.push_back(1);
  int* p = nullptr;
  for (int& x : items) p = &x;
  for (int i = 0; i < n; ++i) items.push_back(i);
  return *p;
}
)SRC",
       std::nullopt},
      {"push_front is a list-only member", R"SRC(#include <list>
int f(int n) {
  std::list<int> items;
  items.push_back(n);
  items.push_front(1);
  return (int)items.size();
}
)SRC",
       std::nullopt},
  };
  // push_front is refused by the detector itself.
  run_transform_table(t::ListToVector(), std::begin(cases), std::end(cases) - 1,
                      [](const std::string& s) { return q::detect_list(s).has_value(); });
  EXPECT_FALSE(t::ListToVector().matches(std::end(cases)[-1].source));
}

TEST(ListToVector, DisplayPatch) {
  const std::string src =
      "#include <list>\nint collect(int n) {\n  std::list<int> items;\n  items.push_back(n);\n  return "
      "(int)items.size();\n}\n";
  auto r = t::ListToVector().rewrite(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "@@ collect() @@\n-    std::list<int> items;\n+    std::vector<int> items;\n");
}

TEST(IncludeInsertion, EdgeCases) {
  // An only include on the last line without a line feed: the new one goes to the very top.
  EXPECT_EQ(t::with_include("int x;\n#include <list>", "#include <vector>"),
            "#include <vector>\nint x;\n#include <list>");
  // Already present, even in a comment: unchanged.
  EXPECT_EQ(t::with_include("// #include <vector>\n", "#include <vector>"), "// #include <vector>\n");
  // Written without the blank it does not count.
  EXPECT_EQ(t::with_include("#include<vector>\nint x;\n", "#include <vector>"),
            "#include<vector>\n#include <vector>\nint x;\n");
}

}  // namespace
