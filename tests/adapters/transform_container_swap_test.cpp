// The two container swaps: std::map to std::unordered_map only where order cannot show, std::list to
// std::vector only where no handle on an element survives a later growth.
#include <gtest/gtest.h>

#include <memory>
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

// The accepted rows use only calls that mean the same on both containers: operator[], count, at,
// and find compared with end(). The refused rows fall into two groups. Range-for, begin() and
// lower_bound depend on sorted order. Passing the map on, binding it to a reference or capturing
// it lets it be used under another name or needs the exact type, as g(const std::map<int, int>&)
// does.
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
  // The lambda reduces the detector's optional to the plain yes or no that the shared table runner
  // is given, next to the transform and the range of rows.
  run_transform_table(t::MapToUnorderedMap(), std::begin(cases), std::end(cases),
                      [](const std::string& s) { return q::detect_map(s).has_value(); });
}

TEST(MapToUnorderedMap, DisplayPatchAndScope) {
  const std::string src =
      "int g() { return 1; }\nint f(int k) {\n  std::map<int, long> m;\n  m[k] = 2;\n  return "
      "(int)m.count(k);\n}\n";
  // The same unbound object is used for the rewrite and then as the source of two copies bound to
  // g.
  t::MapToUnorderedMap tr;
  auto r = tr.rewrite(src);
  ASSERT_TRUE(r);
  // The header line is 24 characters plus the line feed, hence 25.
  EXPECT_EQ(r->first.substr(0, 25), "#include <unordered_map>\n");  // no include at all: the very top
  // The display patch shows the changed declaration only. The added include is left out, and the
  // line is indented by four blanks although the source uses two.
  EXPECT_EQ(r->second, "@@ f() @@\n-    std::map<int, long> m;\n+    std::unordered_map<int, long> m;\n");
  // The scope limits matches: g holds no map, so the answer is no even though f in the same source
  // would qualify.
  EXPECT_FALSE(tr.bind("g")->matches(src));
  // Candidates ignore the scope and cover the whole source, so a copy bound to g still lists f.
  EXPECT_EQ(tr.bind("g")->candidates(src), std::vector<std::string>{"f"});
}

// A vector may move its elements when it grows, while list nodes stay where they are. Growth
// followed by reading is therefore accepted, but an iterator, a reference or a pointer taken
// before a later push_back or emplace_back would dangle after the swap. In the range-for row the
// pointer outlives the loop it was taken in, so it counts as held too.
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
  // Index -1 from the end is the push_front row, which the table run above leaves out with its end
  // - 1. That row has to stay last; a new row goes before it.
  EXPECT_FALSE(t::ListToVector().matches(std::end(cases)[-1].source));
}

TEST(ListToVector, DisplayPatch) {
  const std::string src =
      "#include <list>\nint collect(int n) {\n  std::list<int> items;\n  items.push_back(n);\n  return "
      "(int)items.size();\n}\n";
  auto r = t::ListToVector().rewrite(src);
  ASSERT_TRUE(r);
  // The function's name in the patch header comes from the source, and again only the declaration
  // is shown, without the new include.
  EXPECT_EQ(r->second, "@@ collect() @@\n-    std::list<int> items;\n+    std::vector<int> items;\n");
}

// The swaps change only the container name the declaration writes, into the qualified name; a container that
// only an alias or a typedef names is refused with a reason, and no longer offered as a rule candidate.
TEST(ContainerSwaps, Spellings) {
  struct Row {
    const char* what;
    // The head is placed between the include and the function; the type is what the function's
    // declaration spells, still without template arguments.
    std::string head, type;
    bool rewritten;
  };
  const Row rows[] = {
      {"qualified", "", "std::%", true},
      {"using-directive", "using namespace std;\n", "%", true},
      {"using-declaration", "using std::%;\n", "%", true},
      {"alias", "using Alias = std::%@;\n", "Alias", false},
      {"typedef", "typedef std::%@ Alias;\n", "Alias", false},
  };
  struct Swap {
    std::shared_ptr<const t::Transform> transform;
    // The include ends in a line feed because it is pasted into the expected text as a whole line.
    std::string name, args, replacement, include;
    std::string body;  // `$T` stands for the declared type
  };
  const Swap swaps[] = {
      {std::make_shared<t::MapToUnorderedMap>(), "map", "<int, int>", "std::unordered_map",
       "#include <unordered_map>\n",
       "int f(int k) {\n  $T m;\n  m[k] = 2;\n  return m.count(k) ? m.at(k) : 0;\n}\n"},
      {std::make_shared<t::ListToVector>(), "list", "<int>", "std::vector", "#include <vector>\n",
       "int f(int n) {\n  $T l;\n  l.push_back(n);\n  return (int)l.size();\n}\n"},
  };
  // `%` stands for the template's name, `@` for its arguments.
  auto fill = [](std::string text, const Swap& sw) {
    // Each placeholder is replaced once at most, and a text without one comes back unchanged. For
    // the map swap "using Alias = std::%@;" becomes "using Alias = std::map<int, int>;", while
    // "using std::%;" becomes "using std::map;".
    if (auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, sw.name);
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, sw.args);
    return text;
  };
  // Each swap meets each spelling, so a row or a swap added to the tables is combined with all of
  // the others.
  for (const Swap& sw : swaps) {
    for (const Row& row : rows) {
      SCOPED_TRACE(sw.name + ", " + row.what);
      std::string head = "#include <" + sw.name + ">\n" + fill(row.head, sw);
      std::string type = fill(row.type, sw);
      // An alias already contains its arguments, so none may be appended: the list swap declares
      // "Alias l;" in the alias and typedef rows, but "std::list<int> l;" in the qualified one.
      bool alias = type == "Alias";
      std::string declared = alias ? type : type + sw.args;
      std::string body = sw.body;
      body.replace(body.find("$T"), 2, declared);
      std::string src = head + body;
      auto r = sw.transform->rewrite(src);
      EXPECT_EQ(sw.transform->matches(src), row.rewritten);
      // A refusal is reported apart from the rewrite: rewrite merely yields nothing, while
      // refusals says which function was passed over and why.
      std::vector<quorvane::engine::Skip> refused = sw.transform->refusals(src);
      if (!row.rewritten) {
        EXPECT_FALSE(r);
        EXPECT_TRUE(sw.transform->candidates(src).empty());
        // The size is asserted before element 0 is read; exactly one skip also rules out a doubled
        // report for the same declaration.
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].func, "f");
        EXPECT_EQ(refused[0].stage, "parse");
        // Only this part of the reason is fixed. The wording says "alias" for the typedef row as
        // well, and it names the qualified container even though the declaration says Alias.
        EXPECT_NE(refused[0].reason.find("std::" + sw.name + " is named through an alias"),
                  std::string::npos);
        continue;
      }
      // An accepted spelling must not leave a skip behind, or the same function would be both
      // rewritten and reported as refused.
      EXPECT_TRUE(refused.empty());
      ASSERT_TRUE(r);
      std::string expected_body = sw.body;
      // The expected type is qualified in each accepted row, so a bare "map<int, int>" under the
      // using-directive still turns into "std::unordered_map<int, int>". A bare new name would not
      // be covered by "using std::map;".
      expected_body.replace(expected_body.find("$T"), 2, sw.replacement + sw.args);
      std::string first_line = "#include <" + sw.name + ">\n";
      // The new include directly follows the first one and so comes before the head. The head
      // itself is expected unchanged: a "using std::list;" line stays even though f no longer uses
      // list.
      EXPECT_EQ(r->first, first_line + sw.include + fill(row.head, sw) + expected_body);
    }
  }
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
