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
      {{"-iquote", "q", "-iquoteq2", "-idirafter", "d", "-isysroot", "/sdk", "-idirafterd2"},
       {"-iquote/p/q", "-iquote/p/q2", "-idirafter/p/d", "-isysroot/sdk", "-idirafter/p/d2", "-iquote/p/src"},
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
      // "-mllvm" takes any option of the code generator, files among them: it goes with its value.
      {{"-mllvm", "-inline-threshold=10", "-O2", "-mllvm", "-x86-asm-syntax=intel"}, {"-O2"}},
      // The value of these options is never read as an option of its own.
      {{"-Xclang", "-fno-rtti", "-o", "-fout", "-include", "-O3", "-MF", "-march=q", "-x", "c++"}, {}},
      {{"--param", "max-inline-insns-auto=10", "-fPIC"}, {"-fPIC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.tokens).second, c.opt) << c.tokens[0];
  EXPECT_EQ(extract({"-include", "-DX", "-D", "Y"}).first, (Words{"-DY", "-iquote/p/src"}));
}

// Only families known to be safe are carried; whatever else the command holds is named as dropped, except
// what is known to be harmless to leave out (warnings, debug information, outputs, dependency files).
TEST(CompileDbFlags, AllowListDropsAndNamesTheRest) {
  struct Case {
    Words tokens;
    Words flags;  // before the own include
    Words opt;
    Words dropped;
  } cases[] = {
      // Code loaded into the compiler, or files written or read outside the work folder.
      {{"-fpass-plugin=x.so", "-fplugin=y.so", "-fplugin-arg-y-a=1"},
       {},
       {},
       {"-fpass-plugin=x.so", "-fplugin=y.so", "-fplugin-arg-y-a=1"}},
      {{"-foptimization-record-file=/outside", "-fopt-info-vec=report", "-ftime-trace=/t",
        "-fcrash-diagnostics-dir=/c", "-fuse-ld=/tmp/ld", "-fprofile-use=p"},
       {},
       {},
       {"-foptimization-record-file=/outside", "-fopt-info-vec=report", "-ftime-trace=/t",
        "-fcrash-diagnostics-dir=/c", "-fuse-ld=/tmp/ld", "-fprofile-use=p"}},
      {{"-mllvm", "-info-output-file=/outside", "-march=native"},
       {},
       {"-march=native"},
       {"-mllvm", "-info-output-file=/outside"}},
      {{"-Xclang", "-load", "-Xclang", "x.so", "-specs=evil", "--specs=e2", "-B/tmp/bin"},
       {},
       {},
       {"-Xclang", "-load", "-Xclang", "x.so", "-specs=evil", "--specs=e2", "-B/tmp/bin"}},
      {{"-Wl,-plugin=a.so", "-Wp,-MD,/outside", "-Wa,-o/x", "-Wall", "-Werror", "-W"},
       {},
       {},
       {"-Wl,-plugin=a.so", "-Wp,-MD,/outside", "-Wa,-o/x"}},
      // Warning-only words are kept; one that makes warnings errors is left out without a word, as -Werror.
      {{"-pedantic", "-Wpedantic", "-w", "-pedantic-errors"}, {}, {"-pedantic", "-Wpedantic", "-w"}, {}},
      {{"@/tmp/args", "other.o", "-L/lib", "-lfoo", "-target", "arm", "--param", "x=1"},
       {},
       {},
       {"@/tmp/args", "other.o", "-L/lib", "-lfoo", "-target", "arm", "--param", "x=1"}},
      // "-f" options that read or write a file a plain word names, or pass words on to another program.
      {{"-fauto-profile=prof", "-fmemory-profile=out", "-fself-test=d", "-foffload-options=-Bevil",
        "-frandomize-layout-seed-file=seed", "-fbasic-block-sections=list", "-fmodule-output=mo",
        "-fdeps-file=deps", "-fthin-link-bitcode=bc", "-fexperimental-sanitize-metadata-ignorelist=i",
        "-fsanitize-blacklist=x", "-fsanitize-ignorelist=x", "-fmodules-cache-path=c", "-fprofile-generate=p",
        "-fdebug-compilation-dir=d", "-finstrument-functions-exclude-file-list=a",
        "-fms-secure-hotpatch-functions-file=f"},
       {},
       {},
       {"-fauto-profile=prof", "-fmemory-profile=out", "-fself-test=d", "-foffload-options=-Bevil",
        "-frandomize-layout-seed-file=seed", "-fbasic-block-sections=list", "-fmodule-output=mo",
        "-fdeps-file=deps", "-fthin-link-bitcode=bc", "-fexperimental-sanitize-metadata-ignorelist=i",
        "-fsanitize-blacklist=x", "-fsanitize-ignorelist=x", "-fmodules-cache-path=c", "-fprofile-generate=p",
        "-fdebug-compilation-dir=d", "-finstrument-functions-exclude-file-list=a",
        "-fms-secure-hotpatch-functions-file=f"}},
      // Every driver form that passes words on to another tool, joined or separate, or that reads more words.
      {{"-Xlinker", "-plugin", "-Xpreprocessor", "-MD", "-Xassembler", "x", "-save-temps", "--sysroot=/s",
        "--sysroot", "/s", "-Bprefix", "-B", "/b"},
       {},
       {},
       {"-Xlinker", "-plugin", "-Xpreprocessor", "-MD", "-Xassembler", "x", "-save-temps", "--sysroot=/s",
        "--sysroot", "/s", "-Bprefix", "-B", "/b"}},
      // A value that names a path, or is none of a plain word, makes a kept family's option dropped.
      {{"-fvisibility=hidden", "-fdebug-prefix-map=/a=/b", "-mcpu=x/y", "-O/x", "-std=c++17;x"},
       {},
       {"-fvisibility=hidden"},
       {"-fdebug-prefix-map=/a=/b", "-mcpu=x/y", "-O/x", "-std=c++17;x"}},
      // Known to be harmless to leave out: no word said.
      {{"-c", "src/a.cpp", "-o", "a.o", "-oother.o", "-g3", "-ggdb", "-MD", "-MF", "a.d", "-MT", "a.o", "-x",
        "c++", "-O0", "-Og", "-pipe", "-fdiagnostics-format=json", "-fdiagnostics-color=always"},
       {},
       {},
       {}},
      {{"-DA=1", "-UB", "-Iinc", "-isystem", "s", "-iquote", "q", "-std=gnu++17", "-O3", "-m64", "-mavx2",
        "-pthread", "-fno-exceptions", "-ffp-contract=fast", "-fstack-protector-strong", "-fno-plt"},
       {"-DA=1", "-UB", "-I/p/inc", "-isystem/p/s", "-iquote/p/q", "-std=gnu++17"},
       {"-O3", "-m64", "-mavx2", "-pthread", "-fno-exceptions", "-ffp-contract=fast",
        "-fstack-protector-strong", "-fno-plt"},
       {}},
  };
  for (const auto& c : cases) {
    Words tokens = c.tokens;
    tokens.insert(tokens.begin(), "c++");
    std::string label;
    for (auto& t : c.tokens) label += t + " ";
    EXPECT_EQ(detail::extract_flags(tokens, "/p", "/p"), c.flags) << label;
    Words opt;
    for (auto& u : detail::extract_opt_flags(tokens))
      for (auto& w : u) opt.push_back(w);
    EXPECT_EQ(opt, c.opt) << label;
    EXPECT_EQ(detail::dropped_flags(tokens, "/p", "/p/src/a.cpp", "/p"), c.dropped) << label;
  }
}

// A forced include is code of the unit: kept only from inside the project, links resolved.
TEST_F(CompileDbTest, ForcedIncludeOnlyFromInsideTheProject) {
  const std::string proj = dir_ + "/proj";
  write("proj/config.h", "#define X 1\n");
  write("outside.h", "#define Y 1\n");
  fs::create_symlink(dir_ + "/outside.h", proj + "/escape.h");
  struct Case {
    Words tokens;
    Words flags;
    Words dropped;
  } cases[] = {
      {{"-include", "config.h"}, {"-include" + proj + "/config.h"}, {}},
      {{"-include" + proj + "/config.h"}, {"-include" + proj + "/config.h"}, {}},
      {{"-include", "../outside.h"}, {}, {"-include", "../outside.h"}},
      {{"-include", "escape.h"}, {}, {"-include", "escape.h"}},
      {{"-include", "/etc/hostname"}, {}, {"-include", "/etc/hostname"}},
      {{"-imacros", "config.h"}, {}, {"-imacros", "config.h"}},
  };
  for (const auto& c : cases) {
    Words tokens = c.tokens;
    tokens.insert(tokens.begin(), "c++");
    EXPECT_EQ(detail::extract_flags(tokens, proj, proj), c.flags) << c.tokens.back();
    EXPECT_EQ(detail::dropped_flags(tokens, proj, proj + "/a.cpp", proj), c.dropped) << c.tokens.back();
  }
}

TEST(CompileDbFlags, ProjectRoot) {
  EXPECT_EQ(detail::project_root("/home/u/proj/build", "/home/u/proj/src/a.cpp"), "/home/u/proj");
  EXPECT_EQ(detail::project_root("/home/u/proj", "/home/u/proj/a.cpp"), "/home/u/proj");
  // The root, or a folder directly under it, holds more than one project.
  EXPECT_EQ(detail::project_root("/home/a/db", "/home/b/a.cpp"), "/home/a/db");
  EXPECT_EQ(detail::project_root("/tmp/db", "/a.cpp"), "/tmp/db");
}

TEST_F(CompileDbTest, LoadNamesTheDroppedFlags) {
  write("compile_commands.json",
        R"([{"file": "a.cpp", "arguments": ["c++", "-O2", "-fpass-plugin=x.so", "-Wall", "-c", "a.cpp"]},
            {"file": "b.cpp", "arguments": ["c++", "-O2", "-c", "b.cpp", "-o", "b.o"]}])");
  auto tus = load(dir_);
  ASSERT_EQ(tus.size(), 2u);
  EXPECT_EQ(tus[0].dropped, Words{"-fpass-plugin=x.so"});
  EXPECT_EQ(tus[0].opt_flags, Words{"-O2"});
  EXPECT_EQ(tus[1].dropped, Words{});
}

// A launcher before the compiler runs the compiler named next: that one is the unit's, and its words are
// no flags.
TEST_F(CompileDbTest, TheCompilerPastALauncher) {
  write("compile_commands.json",
        R"([{"file": "a.cpp", "arguments": ["ccache", "g++-12", "-O2", "-c", "a.cpp"]},
            {"file": "b.cpp", "command": "/usr/bin/sccache clang++ -O3 -c b.cpp"},
            {"file": "c.cpp", "arguments": ["/usr/lib/ccache/g++", "-O1", "-c", "c.cpp"]},
            {"file": "d.cpp", "arguments": ["c++", "-c", "d.cpp"]}])");
  const auto tus = load(dir_);
  ASSERT_EQ(tus.size(), 4u);
  const std::pair<std::string, Words> want[] = {
      {"g++-12", {"-O2"}}, {"clang++", {"-O3"}}, {"/usr/lib/ccache/g++", {"-O1"}}, {"c++", {}}};
  for (std::size_t i = 0; i < tus.size(); ++i) {
    EXPECT_EQ(tus[i].compiler, want[i].first) << tus[i].file;
    EXPECT_EQ(tus[i].opt_flags, want[i].second) << tus[i].file;
    EXPECT_EQ(tus[i].dropped, Words{}) << tus[i].file;
  }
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
