// Every spelling of one standard container gives the same sites: the detectors decide the kind from the
// canonical type, not from the text of the declaration.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/detect.hpp"
#include "detect_prelude.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

using quorvane::testutil::prelude;

// One reported site: the variable and the text of its container-name span ("" for growth kinds and aliases).
struct Found {
  std::string var;
  std::string written;
};

template <class Site>
std::vector<Found> found(const std::string& src, const std::vector<Site>& sites) {
  std::vector<Found> out;
  for (const Site& s : sites) {
    if constexpr (requires { s.type_start; })
      out.push_back({s.var, src.substr(s.type_start, s.type_end - s.type_start)});
    else
      out.push_back({s.var, ""});
  }
  return out;
}

struct Kind {
  const char* name;  // the class template's name in namespace std
  const char* args;  // its template arguments as written
  const char*
      body;  // a function whose `v` is a site of the kind: `$T` stands for the type, `$I` its initializer
  std::function<std::vector<Found>(const std::string&)> detect;
  bool has_span;  // map and list sites carry the written container name
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  return text.replace(text.find(what), what.size(), with);
}

TEST(ContainerSpelling, EverySpellingGivesTheSameSite) {
  const Kind kinds[] = {
      {"vector", "<int>", "void f(int n) { $T v{$I}; for (int i = 0; i < n; ++i) v.push_back(i); }",
       [](const std::string& s) { return found(s, an::all_growth(s)); }, false},
      {"string", "", "void f(int n) { $T v{$I}; for (int i = 0; i < n; ++i) v += 'a'; }",
       [](const std::string& s) { return found(s, an::all_string_growth(s)); }, false},
      {"unordered_map", "<int, int>", "void f(int n) { $T v{$I}; for (int i = 0; i < n; ++i) v[i] = i; }",
       [](const std::string& s) { return found(s, an::all_umap_growth(s)); }, false},
      {"map", "<int, int>", "int f() { $T v{$I}; return v[1]; }",
       [](const std::string& s) { return found(s, an::all_map(s)); }, true},
      {"list", "<int>", "void f() { $T v{$I}; v.push_back(1); }",
       [](const std::string& s) { return found(s, an::all_list(s)); }, true},
  };
  struct Spelling {
    const char* what;
    std::function<std::string(const std::string&name, const std::string&args)> head, type;
    std::optional<std::string> written;  // none: no site; "" an alias; else the span's text, "%" the name
    std::string init = "";
  };
  using S = const std::string&;
  const Spelling spellings[] = {
      {"qualified", [](S, S) { return std::string(); }, [](S n, S a) { return "std::" + n + a; }, "std::%"},
      {"leading ::", [](S, S) { return std::string(); }, [](S n, S a) { return "::std::" + n + a; },
       "std::%"},
      {"using-directive", [](S, S) { return std::string("using namespace std;\n"); },
       [](S n, S a) { return n + a; }, "%"},
      {"using-declaration", [](S n, S) { return "using std::" + n + ";\n"; }, [](S n, S a) { return n + a; },
       "%"},
      {"alias", [](S n, S a) { return "using Alias = std::" + n + a + ";\n"; },
       [](S, S) { return std::string("Alias"); }, ""},
      {"typedef", [](S n, S a) { return "typedef std::" + n + a + " Alias;\n"; },
       [](S, S) { return std::string("Alias"); }, ""},
      {"a class template of another namespace",
       [](S n, S) {
         return "namespace lib { template <class... A> struct " + n +
                " { void push_back(int); int& operator[](int); " + n + "& operator+=(char); }; }\n";
       },
       [](S n, S) { return "lib::" + n + "<int>"; }, std::nullopt},
      {"const", [](S, S) { return std::string(); }, [](S n, S a) { return "const std::" + n + a; },
       std::nullopt},
      {"reference", [](S n, S a) { return "std::" + n + a + " g;\n"; },
       [](S n, S a) { return "std::" + n + a + "&"; }, std::nullopt, "g"},
  };
  for (const Kind& k : kinds) {
    for (const Spelling& sp : spellings) {
      SCOPED_TRACE(std::string(k.name) + ", " + sp.what);
      std::string src = prelude() + sp.head(k.name, k.args) +
                        replaced(replaced(k.body, "$T", sp.type(k.name, k.args)), "$I", sp.init) + "\n";
      std::vector<Found> sites = k.detect(src);
      if (!sp.written) {
        EXPECT_TRUE(sites.empty()) << src;
        continue;
      }
      ASSERT_EQ(sites.size(), 1u) << src;
      EXPECT_EQ(sites[0].var, "v");
      std::string written = *sp.written;
      if (auto pct = written.find('%'); pct != std::string::npos) written.replace(pct, 1, k.name);
      EXPECT_EQ(sites[0].written, k.has_span ? written : "");
    }
  }
}

// libstdc++ keeps list and string in the inline namespace std::__cxx11.
TEST(ContainerSpelling, InlineNamespacesOfTheRealLibrary) {
  const std::string src =
      "#include <list>\n#include <string>\nusing namespace std;\n"
      "void f() { list<int> a; a.push_back(1); }\n"
      "void g(int n) { string s; for (int i = 0; i < n; ++i) s += 'a'; }\n";
  auto list = an::list_ast(src);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->var, "a");
  EXPECT_EQ(src.substr(list->type_start, list->type_end - list->type_start), "list");
  auto str = an::string_growth_in_ast(src, "g");
  ASSERT_TRUE(str);
  EXPECT_EQ(str->var, "s");
  EXPECT_EQ(str->bound, "n");
}

}  // namespace
