// Reading compilation databases: locating, entry resolution, flag extraction and de-duplication.
#include "adapters/language/cpp/compile_db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapters/language/cpp/compile_db_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::compile_db;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

namespace {

class CompileDbTest : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    testutil::write_file(p, text);
    return p.string();
  }

  testutil::TempDir tmp_{"qv-cdb-test-"};
  std::string dir_ = tmp_.str();
};

// flags and opt_flags of one entry in directory /p for /p/src/a.cpp, tokens after the compiler.
std::pair<Words, Words> extract(Words tokens) {
  tokens.insert(tokens.begin(), "c++");
  std::vector<detail::FlagUnit> fu;
  for (auto& f : detail::extract_flags(tokens, "/p")) fu.push_back({f});
  Words flags;
  for (auto& u : detail::dedup(fu)) flags.push_back(u[0]);
  flags = with_own_include(std::move(flags), "/p/src");
  Words opt;
  for (auto& u : detail::dedup(detail::extract_opt_flags(tokens)))
    for (auto& w : u) opt.push_back(w);
  return {flags, opt};
}

}  // namespace

TEST(CompileDbFlags, ExtractionTable) {
  struct Case {
    Words tokens;
    Words flags;
    Words opt;
  } cases[] = {
      {{"-I", "inc", "-Iinc2", "-isystem", "/usr/x", "-isystemsys"},
       {"-I/p/inc", "-I/p/inc2", "-isystem/usr/x", "-isystem/p/sys", "-iquote/p/src"},
       {}},
      {{"-iquote", "q", "-iquoteq2", "-idirafter", "d", "-isysroot", "/sdk"},
       {"-iquote/p/q", "-idirafter/p/d", "-isysroot/sdk", "-iquote/p/src"},
       {}},
      {{"-D", "A=1", "-DB", "-U", "C", "-std=c++17", "-std=c++17"},
       {"-DA=1", "-DB", "-UC", "-std=c++17", "-iquote/p/src"},
       {}},
      {{"-O0", "-O2", "-Og", "-O3", "-march=x", "-pthread", "-pthread", "-fPIC", "-fsanitize=address",
        "-flto=thin", "-fno-exceptions", "-g", "-Wall", "-MD"},
       {"-iquote/p/src"},
       {"-O2", "-O3", "-march=x", "-pthread", "-fPIC", "-fno-exceptions"}},
      {{"-c", "src/a.cpp", "-o", "a.o"}, {"-iquote/p/src"}, {}},
      // The entry already searches the source's directory for every include: no second search.
      {{"-I", "src"}, {"-I/p/src"}, {}},
      {{"-iquote", "src"}, {"-iquote/p/src"}, {}},
      {{"-I", "/abs/../inc"}, {"-I/abs/../inc", "-iquote/p/src"}, {}},
      {{"-fno-sanitize=address", "-fno-lto", "-O"},
       {"-iquote/p/src"},
       {"-fno-sanitize=address", "-fno-lto", "-O"}},
      // A two-word option without its value would swallow the next word of a later command: dropped.
      {{"-I"}, {"-iquote/p/src"}, {}},
      {{"-D"}, {"-iquote/p/src"}, {}},
      {{"-O3", "-mllvm"}, {"-iquote/p/src"}, {"-O3"}},
  };
  for (const auto& c : cases) {
    auto [flags, opt] = extract(c.tokens);
    std::string label;
    for (auto& t : c.tokens) label += t + " ";
    EXPECT_EQ(flags, c.flags) << label;
    EXPECT_EQ(opt, c.opt) << label;
  }
}

TEST(CompileDbFlags, LaterOptionsKeepOverriding) {
  struct Case {
    Words tokens;
    Words flags;
    Words opt;
  } cases[] = {
      // The last of a repeated define or level is the one that counts, so it is the one kept.
      {{"-DA", "-UA", "-DA"}, {"-UA", "-DA", "-iquote/p/src"}, {}},
      {{"-O2", "-O3", "-O2", "-fno-rtti", "-frtti", "-fno-rtti"},
       {"-iquote/p/src"},
       {"-O3", "-O2", "-frtti", "-fno-rtti"}},
      {{"-std=c++17", "-std=c++20", "-std=c++17"}, {"-std=c++20", "-std=c++17", "-iquote/p/src"}, {}},
      // A directory is searched at its first position: the first occurrence stays.
      {{"-Ia", "-Ib", "-I", "a", "-isystem", "s", "-isystems"},
       {"-I/p/a", "-I/p/b", "-isystem/p/s", "-iquote/p/src"},
       {}},
  };
  for (const auto& c : cases) {
    auto [flags, opt] = extract(c.tokens);
    EXPECT_EQ(flags, c.flags) << c.tokens[0];
    EXPECT_EQ(opt, c.opt) << c.tokens[0];
  }
}

TEST(CompileDbFlags, TwoWordOptionsStayTogether) {
  struct Case {
    Words tokens;
    Words opt;
  } cases[] = {
      {{"-mllvm", "-inline-threshold=10", "-O2", "-mllvm", "-x86-asm-syntax=intel"},
       {"-mllvm", "-inline-threshold=10", "-O2", "-mllvm", "-x86-asm-syntax=intel"}},
      // A repeated pair goes as a whole, and its second word is never deduplicated on its own.
      {{"-mllvm", "-a", "-mllvm", "-b", "-mllvm", "-a"}, {"-mllvm", "-b", "-mllvm", "-a"}},
      // The value of these options is never read as an option of its own.
      {{"-Xclang", "-fno-rtti", "-o", "-fout", "-include", "-O3", "-MF", "-march=q", "-x", "c++"}, {}},
      {{"--param", "max-inline-insns-auto=10", "-fPIC"}, {"-fPIC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.tokens).second, c.opt) << c.tokens[0];
  EXPECT_EQ(extract({"-include", "-DX", "-D", "Y"}).first, (Words{"-DY", "-iquote/p/src"}));
}

TEST(CompileDbFlags, Abs) {
  EXPECT_EQ(detail::abs("/p", "/x/../y"), "/x/../y");
  EXPECT_EQ(detail::abs("/p", "a/./b/../c"), "/p/a/c");
  EXPECT_EQ(detail::abs("/p/", "a"), "/p/a");
  EXPECT_EQ(detail::abs("/p", ""), "/p");
  EXPECT_EQ(detail::abs("/", "../a"), "/a");
  EXPECT_EQ(detail::abs("", "a/"), "a");
}

TEST_F(CompileDbTest, FindOrder) {
  EXPECT_EQ(find(dir_), std::nullopt);
  EXPECT_THROW(load(dir_), ValueError);
  try {
    load(dir_);
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "no compile_commands.json at " + dir_);
  }
  std::string in_build = write("build/compile_commands.json", "[]");
  EXPECT_EQ(find(dir_), in_build);
  std::string direct = write("compile_commands.json", "[]");
  EXPECT_EQ(find(dir_), direct);
  std::string named = write("other.json", "[]");
  EXPECT_EQ(find(named), named);
  EXPECT_TRUE(load(named).empty());
}

TEST_F(CompileDbTest, EntriesResolveAndFilter) {
  write("proj/build/compile_commands.json", R"([
    {"directory": "sub", "file": "../src/a.cpp", "arguments": ["c++", "-Iinc", "-O2"]},
    {"file": "b.cc", "command": "c++ -I'my dir' -DX=\"1 2\" -c b.cc"},
    {"directory": "/abs/./d", "file": "c.C", "arguments": [], "command": "c++ -DC"},
    {"file": "../src/a.cpp", "directory": "sub", "arguments": ["c++", "-DSECOND"]},
    {"file": "x.c"}, {"file": "x.h"}, {"file": "x.CPP"}, {"file": ".cpp"}, {"file": ""}, {"directory": "z"},
    {"file": "y.cp", "arguments": ["c++"]}, {"file": "y.c++", "arguments": ["c++", "-DA"], "command": "c++ -DB"},
    {"file": "e.cxx", "extra": 1}
  ])");
  std::string db = dir_ + "/proj/build";
  auto tus = load(dir_ + "/proj");
  ASSERT_EQ(tus.size(), 6u);
  EXPECT_EQ(tus[0].file, db + "/src/a.cpp");
  EXPECT_EQ(tus[0].directory, db + "/sub");
  EXPECT_EQ(tus[0].flags, (Words{"-I" + db + "/sub/inc", "-iquote" + db + "/src"}));
  EXPECT_EQ(tus[0].opt_flags, (Words{"-O2"}));
  EXPECT_EQ(tus[1].file, db + "/b.cc");
  EXPECT_EQ(tus[1].directory, db);
  EXPECT_EQ(tus[1].flags, (Words{"-I" + db + "/my dir", "-DX=1 2", "-iquote" + db}));
  EXPECT_EQ(tus[2].file, "/abs/d/c.C");  // the relative file is normalised, the absolute directory is not
  EXPECT_EQ(tus[2].directory, "/abs/./d");
  EXPECT_EQ(tus[2].flags, (Words{"-DC", "-iquote/abs/d"}));
  EXPECT_EQ(tus[3].file, db + "/y.cp");
  EXPECT_EQ(tus[3].flags, (Words{"-iquote" + db}));
  EXPECT_TRUE(tus[3].opt_flags.empty());
  EXPECT_EQ(tus[4].flags, (Words{"-DA", "-iquote" + db}));
  EXPECT_EQ(tus[5].file, db + "/e.cxx");
  EXPECT_EQ(tus[5].flags, (Words{"-iquote" + db}));
  // A source of another language is kept aside for a row of its own; headers and case variants are not.
  EXPECT_EQ(load_database(dir_ + "/proj").other_sources, (Words{db + "/x.c"}));
}

TEST(CompileDbFlags, DialectFilledOnlyWhereNoneIsNamed) {
  std::vector<TU> tus = {
      {.file = "/a.cpp", .directory = "/", .flags = {"-DX"}, .opt_flags = {}, .compiler = "/usr/bin/g++"},
      {.file = "/b.cpp", .directory = "/", .flags = {"-std=c++17"}, .opt_flags = {}, .compiler = "g++"},
      {.file = "/c.cpp", .directory = "/", .flags = {}, .opt_flags = {}, .compiler = "clang++"},
      {.file = "/d.cpp", .directory = "/", .flags = {}, .opt_flags = {}, .compiler = "odd"}};
  std::vector<std::string> asked;
  fill_dialect(tus, [&](const std::string& compiler) -> std::optional<std::string> {
    asked.push_back(compiler);
    if (compiler == "odd") return std::nullopt;
    return compiler == "clang++" ? "-std=gnu++14" : "-std=gnu++17";
  });
  EXPECT_EQ(tus[0].flags, (Words{"-DX", "-std=gnu++17"}));
  EXPECT_EQ(tus[1].flags, (Words{"-std=c++17"}));
  EXPECT_EQ(tus[2].flags, (Words{"-std=gnu++14"}));
  EXPECT_EQ(tus[3].flags, Words{});
  // A unit that names its dialect asks nothing.
  EXPECT_EQ(asked, (Words{"/usr/bin/g++", "clang++", "odd"}));
}

TEST_F(CompileDbTest, DatabaseDirectoryResolvesLinks) {
  write("real/compile_commands.json", R"([{"file": "a.cpp"}])");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  auto tus = load(dir_ + "/link/compile_commands.json");
  ASSERT_EQ(tus.size(), 1u);
  EXPECT_EQ(tus[0].directory, dir_ + "/real");
  EXPECT_EQ(tus[0].file, dir_ + "/real/a.cpp");
}

TEST_F(CompileDbTest, MalformedDatabases) {
  const char* bad[] = {
      "{not json",
      "\xff\xfe[]",
      "{}",
      "[1]",
      R"([{"file": 3}])",
      R"([{"file": "a.cpp", "arguments": "c++ -DA"}])",
      R"([{"file": "a.cpp", "arguments": ["c++", 1]}])",
      R"([{"file": "a.cpp", "command": "c++ -I'unclosed"}])",
      R"([{"file": "a.cpp", "command": "c++ trailing\\"}])",
  };
  for (const char* text : bad) {
    std::string p = write("bad.json", text);
    EXPECT_THROW(load(p), ValueError) << text;
  }
  // Nesting deeper than any database has is malformed input too, whichever check finds it.
  std::string p = write("deep.json", std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_THROW(load(p), ValueError);
}
