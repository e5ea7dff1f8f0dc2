#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/analysis/detect_inventory.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "runtime/sandbox.hpp"
#include "support/deadline.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

// libclang leaks the copy of the unsaved file when it gives up on an unknown language (-x nonsense); the leak
// is inside libLLVM, so LeakSanitizer is told to pass over it in this test binary.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:llvm::WritableMemoryBuffer::getNewUninitMemBuffer\n";
}

namespace an = quorvane::adapters::cpp::analysis;
namespace rt = quorvane::runtime;
using an::ParseFlags;

namespace {

const std::string FIXTURES = std::string(QUORVANE_FIXTURES) + "/analysis";

std::vector<std::string> names_of_funcs(const std::string& src, const ParseFlags& extra = {}) {
  auto list = an::infile_funcs(src, extra);
  auto lk = list->lock();
  std::vector<std::string> out;
  for (CXCursor c : list->funcs) out.push_back(an::spelling(c));
  return out;
}

std::vector<std::string> names_of_records(const std::string& src) {
  auto unit = an::tu(src);
  auto lk = unit->lock();
  std::vector<std::string> out;
  an::infile_records(*unit, [&](CXCursor c) {
    out.push_back(an::spelling(c));
    return true;
  });
  return out;
}

// A unique source per call, so that memo tests start from keys no other test has used.
std::string fresh_source(const std::string& tag) {
  static std::atomic<int> n{0};
  return "int f_" + tag + "_" + std::to_string(n++) + "() { return 1; }\n";
}

}  // namespace

TEST(AnalysisParse, IncludeListIsReadBetweenTheMarkers) {
  const std::string text =
      "clang version 14\n"
      " /usr/include\n"  // before any marker: ignored
      "#include \"...\" search starts here:\n"
      "#include <...> search starts here:\n"
      "   /tmp  \n"
      " /no/such/dir/anywhere\n"
      " /usr (framework directory)\n"
      "\n"
      "End of search list.\n"
      " /etc\n";
  ParseFlags want{"-std=c++20", "-fPIC", "-isystem", "/tmp", "-isystem", "/usr"};
  EXPECT_EQ(an::detail::include_flags_from(text), want);
  EXPECT_EQ(an::detail::include_flags_from("no markers at all\n /usr\n"),
            (ParseFlags{"-std=c++20", "-fPIC"}));
}

// Discovery goes through the sandbox runner: the fake sees the command and answers for the compiler.
TEST(AnalysisParse, DiscoveryRunsTheCompilerThroughTheRunner) {
  const ParseFlags base{"-std=c++20", "-fPIC"};
  const std::string listing = "#include <...> search starts here:\n /usr\nEnd of search list.\n";
  struct Case {
    const char* what;
    std::function<rt::RunResult()> answer;
    std::optional<ParseFlags> want;  // none: unknown, asked again
  } cases[] = {
      {"lists a directory, whatever its exit status",
       [&] {
         return rt::RunResult{"", listing, 3, false};
       },
       ParseFlags{"-std=c++20", "-fPIC", "-isystem", "/usr"}},
      {"timed out after printing",
       [&] {
         return rt::RunResult{"", listing, 124, true};
       },
       std::nullopt},
      {"ill-formed UTF-8, replaced by the runner",
       [&] {
         return rt::RunResult{"", listing + " /usr/\xEF\xBF\xBD\n", 0, false};
       },
       base},
      {"cannot be started", []() -> rt::RunResult { throw quorvane::util::SpawnError("no such file: cxx"); },
       base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv;
    rt::RunOptions seen;
    const quorvane::testutil::FakeRunner fake(
        [&](const std::vector<std::string>& cmd, const rt::RunOptions& opts) {
          argv = cmd;
          seen = opts;
          return c.answer();
        });
    EXPECT_EQ(an::detail::try_discover_include_flags(fake, "cxx", std::chrono::seconds(20)), c.want);
    EXPECT_EQ(argv, (std::vector<std::string>{"cxx", "-E", "-x", "c++", "-v", "-"}));
    EXPECT_EQ(seen.timeout_sec, 20);
    EXPECT_FALSE(seen.input_text);
    EXPECT_FALSE(seen.isolate);
  }
}

TEST(AnalysisParse, DiscoveryFallsBackToTheBaseFlags) {
  const ParseFlags base{"-std=c++20", "-fPIC"};
  EXPECT_EQ(an::detail::try_discover_include_flags(rt::sandbox_runner(), "/no/such/clang++",
                                                   std::chrono::seconds(5)),
            base);

  // A compiler that outlives the wall ceiling (five times its CPU bound); its sleeping child is killed with
  // it. Such an answer is unknown, not one without directories: the parse flags ask again, once the
  // compiler has rested (asked at once, it is not started).
  const std::string stem =
      (std::filesystem::temp_directory_path() / ("quorvane-slow-cxx-" + std::to_string(::getpid()))).string();
  const std::string script = stem + ".sh", starts = stem + ".starts";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho x >> '" << starts
      << "'\necho '#include <...> search starts here:' >&2\necho ' /usr' >&2\nsleep 30\n";
  }
  ::chmod(script.c_str(), 0700);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(an::detail::try_discover_include_flags(rt::sandbox_runner(), script, std::chrono::seconds(1)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            quorvane::testutil::deadline_bound(std::chrono::seconds(5), std::chrono::seconds(9)));
  EXPECT_EQ(an::detail::try_discover_include_flags(rt::sandbox_runner(), script, std::chrono::seconds(1)),
            std::nullopt);
  auto started = [&] {
    std::ifstream in(starts);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  EXPECT_EQ(started(), 1);
  quorvane::adapters::cpp::build::testing::reset_probe_rests();

  // The same script without the sleep reports its directory.
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho '#include <...> search starts here:' >&2\necho ' /usr' >&2\n"
         "echo 'End of search list.' >&2\nexit 3\n";
  }
  EXPECT_EQ(an::detail::try_discover_include_flags(rt::sandbox_runner(), script, std::chrono::seconds(5)),
            (ParseFlags{"-std=c++20", "-fPIC", "-isystem", "/usr"}));

  // No descriptor left for the child's pipes: the base flags too, not an error.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<ParseFlags> starved;
  try {
    starved = an::detail::try_discover_include_flags(rt::sandbox_runner(), script, std::chrono::seconds(5));
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(starved, base);
  std::filesystem::remove(script);
  std::filesystem::remove(starts);
}

TEST(AnalysisParse, ParseArgsStartWithTheBaseFlags) {
  const ParseFlags& a = an::parse_args();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[0], "-std=c++20");
  EXPECT_EQ(a[1], "-fPIC");
  EXPECT_EQ(a.size() % 2, 0u);
  EXPECT_EQ(&a, &an::parse_args());
}

// A compiler that hangs is waited on once, not at every parse: after its time-out it rests, and the parses
// meanwhile (from four threads at once) read with the base flags without starting it again.
TEST(AnalysisParse, AHangingCompilerIsWaitedOnOnceNotAtEveryParse) {
  std::atomic<int> runs = 0;
  const quorvane::testutil::FakeRunner fake([&](const std::vector<std::string>&, const rt::RunOptions&) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a wait long enough to rest
    return rt::RunResult{"", "timeout", 124, true};
  });
  // An earlier test of this process may have found the flags already, and its report be memoised.
  an::detail::forget_parse_args();
  quorvane::adapters::cpp::build::testing::reset_compiler_identity();
  EXPECT_EQ(an::detail::parse_args(fake), (ParseFlags{"-std=c++20", "-fPIC"}));
  EXPECT_EQ(runs, 1);
  {
    std::vector<std::jthread> parses;
    for (int i = 0; i < 4; ++i)
      parses.emplace_back([&fake] {
        EXPECT_EQ(an::detail::parse_args(fake), (ParseFlags{"-std=c++20", "-fPIC"}));
      });
  }
  EXPECT_EQ(runs, 1);
  // The rest outlives the fake: a later test in this process would find the compiler resting.
  quorvane::adapters::cpp::build::testing::reset_probe_rests();
}

TEST(AnalysisParse, ParseFlagsTravelWithTheQuestion) {
  const std::string src = "#ifdef X\nlong pick() { return 1; }\n#else\nint pick() { return 1; }\n#endif\n";
  auto result_of = [&](const ParseFlags& flags) {
    auto list = an::infile_funcs(src, flags);
    auto lk = list->lock();
    return an::spelling(clang_getCursorResultType(list->funcs.at(0)));
  };
  EXPECT_EQ(result_of({"-DX"}), "long");
  // A question without flags reads the text without them, whatever was asked before.
  EXPECT_EQ(result_of({}), "int");
  EXPECT_NE(an::tu(src, {"-DX"}), an::tu(src, {}));
}

TEST(AnalysisParse, LruMemoDropsTheEntryUsedLongestAgo) {
  an::detail::LruMemo<int> memo(3);
  auto v = [](int i) { return std::make_shared<const int>(i); };
  memo.put("a", {}, v(1));
  memo.put("b", {}, v(2));
  memo.put("a", {"-DX"}, v(3));           // same text, other flags: a separate entry
  ASSERT_NE(memo.get("a", {}), nullptr);  // "a" is now the most recent
  memo.put("c", {}, v(4));
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.get("b", {}), nullptr);
  EXPECT_EQ(*memo.get("a", {}), 1);
  EXPECT_EQ(*memo.get("a", {"-DX"}), 3);
  // A second store of a held key keeps the first value (two threads that missed together).
  EXPECT_EQ(*memo.put("c", {}, v(9)), 4);
}

TEST(AnalysisParse, LruMemoDropsLeastRecentlyUsedEntriesUntilUnderItsByteLimit) {
  an::detail::LruMemo<int> memo(10, 100);
  auto v = [](int i) { return std::make_shared<const int>(i); };
  memo.put("a", {}, v(1), 60);
  memo.put("b", {}, v(2), 30);
  ASSERT_NE(memo.get("a", {}), nullptr);
  memo.put("c", {}, v(3), 30);  // 120 bytes: "b" is the least recent
  EXPECT_EQ(memo.get("b", {}), nullptr);
  EXPECT_EQ(memo.bytes(), 90u);
  memo.put("d", {}, v(4), 50);  // 140 bytes: "a" then nothing more
  EXPECT_EQ(memo.get("a", {}), nullptr);
  EXPECT_EQ(memo.bytes(), 80u);
  EXPECT_EQ(memo.size(), 2u);
  // An entry over the limit on its own is handed back and not kept.
  EXPECT_EQ(*memo.put("e", {}, v(5), 101), 5);
  EXPECT_EQ(memo.get("e", {}), nullptr);
  EXPECT_EQ(memo.bytes(), 80u);
  memo.set_limits({.entries = 1, .bytes = 100});
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(*memo.get("d", {}), 4);
}

TEST(AnalysisParse, LruMemoChargesOnlyTheValuesItStillHolds) {
  an::detail::LruMemo<int> memo(10, 100);
  auto a = memo.put("a", {}, std::make_shared<const int>(1), 40);
  auto b = memo.put("b", {}, std::make_shared<const int>(2), 40);
  memo.charge(a.get(), 10);
  EXPECT_EQ(memo.bytes(), 90u);
  auto stranger = std::make_shared<const int>(1);  // equal to a's value, but not the one held
  memo.charge(stranger.get(), 50);
  EXPECT_EQ(memo.bytes(), 90u);
  memo.charge(b.get(), 20);  // 110 bytes: "a" is the least recent and goes, with its charge
  EXPECT_EQ(memo.get("a", {}), nullptr);
  EXPECT_EQ(memo.bytes(), 60u);
  memo.charge(a.get(), 10);  // evicted: nothing left to charge
  EXPECT_EQ(memo.bytes(), 60u);
  EXPECT_EQ(memo.size(), 1u);
}

TEST(AnalysisParse, UnitMemoHoldsSixteenUnits) {
  std::string first = fresh_source("lru");
  an::UnitPtr p0 = an::tu(first);
  EXPECT_EQ(an::tu(first), p0);
  an::UnitPtr other = an::tu(first, {"-DOTHER"});
  EXPECT_NE(other, p0);

  std::vector<std::string> srcs;
  std::vector<an::UnitPtr> held;
  for (int i = 0; i < 14; ++i) {
    srcs.push_back(fresh_source("lru"));
    held.push_back(an::tu(srcs.back()));
  }
  // 16 held, "first" the oldest; looking it up makes it the most recent, so the next new key drops the
  // -DOTHER unit instead, and the one after that the oldest of the fourteen.
  EXPECT_EQ(an::tu(first), p0);
  an::tu(fresh_source("lru"));
  an::tu(fresh_source("lru"));
  EXPECT_EQ(an::tu(first), p0);
  EXPECT_EQ(an::tu(srcs[1]), held[1]);
  EXPECT_NE(an::tu(first, {"-DOTHER"}), other);
  EXPECT_NE(an::tu(srcs[0]), held[0]);
}

namespace {

// Restores the unit memo's limits and empties it, before and after a test that resizes it.
struct UnitMemoLimits : ::testing::Test {
  void SetUp() override {
    saved_ = an::testing::set_unit_memo_limits({});
    an::testing::clear_unit_memo();
  }
  void TearDown() override {
    an::testing::set_unit_memo_limits(saved_);
    an::testing::clear_unit_memo();
  }
  an::detail::MemoLimits saved_;
};

// Sources of one shape, so that their units take about as much memory each.
std::string shaped_source(int i) {
  return "#include <map>\n#include <string>\n#include <vector>\nint shaped_" + std::to_string(i) +
         "(const std::vector<int>& v) { return static_cast<int>(v.size()); }\n";
}

}  // namespace

TEST_F(UnitMemoLimits, ByteLimitEvictsLeastRecentlyUsedUnitsFirst) {
  an::UnitPtr probe = an::tu(shaped_source(0));
  const std::size_t one = probe->memory_bytes();
  ASSERT_GT(one, 0u);
  EXPECT_EQ(an::testing::unit_memo_bytes(), one);
  // Room for two units of this shape, not for three.
  const std::size_t limit = one * 5 / 2;
  an::testing::set_unit_memo_limits({.entries = 16, .bytes = limit});
  an::testing::clear_unit_memo();

  an::UnitPtr a = an::tu(shaped_source(1));
  an::UnitPtr b = an::tu(shaped_source(2));
  EXPECT_EQ(an::testing::unit_memo_size(), 2u);
  EXPECT_EQ(an::tu(shaped_source(1)), a);  // a is now the more recent of the two
  an::UnitPtr c = an::tu(shaped_source(3));
  EXPECT_LE(an::testing::unit_memo_bytes(), limit);
  EXPECT_EQ(an::testing::unit_memo_size(), 2u);
  EXPECT_EQ(an::tu(shaped_source(1)), a);
  EXPECT_EQ(an::tu(shaped_source(3)), c);
  EXPECT_NE(an::tu(shaped_source(2)).get(), b.get());  // b went first: a new parse

  // The evicted unit lives on while it is held, and stays usable.
  EXPECT_EQ(b->source(), shaped_source(2));
  {
    auto lk = b->lock();
    int n = 0;
    an::funcs(*b, [&](CXCursor) { return ++n, true; });
    EXPECT_EQ(n, 1);
  }

  for (int i = 4; i < 10; ++i) {
    an::tu(shaped_source(i));
    EXPECT_LE(an::testing::unit_memo_bytes(), limit) << i;
    EXPECT_GE(an::testing::unit_memo_size(), 1u) << i;
  }
}

// A scope's units leave the memo when it ends, whatever room is left: those of an outer scope or of none
// stay, and a unit still held elsewhere lives on.
TEST_F(UnitMemoLimits, AScopeReleasesTheUnitsParsedInIt) {
  an::testing::clear_unit_memo();
  const an::UnitPtr before = an::tu(shaped_source(200));
  an::UnitPtr held;
  {
    const an::ParseScope unit;
    held = an::tu(shaped_source(201));
    {
      const an::ParseScope inner;
      an::tu(shaped_source(202));
      EXPECT_EQ(an::testing::unit_memo_size(), 3u);
    }
    EXPECT_EQ(an::testing::unit_memo_size(), 2u);
    EXPECT_EQ(an::tu(shaped_source(200)), before);  // a hit: no new entry, whoever asks
    an::tu(shaped_source(203));
    EXPECT_EQ(an::testing::unit_memo_size(), 3u);
  }
  EXPECT_EQ(an::testing::unit_memo_size(), 1u);
  EXPECT_EQ(an::tu(shaped_source(200)), before);
  EXPECT_EQ(an::testing::unit_memo_bytes(), before->memory_bytes());
  EXPECT_EQ(held->source(), shaped_source(201));
  EXPECT_NE(an::tu(shaped_source(201)), held);  // parsed again
}

TEST_F(UnitMemoLimits, UnitLargerThanTheLimitIsReturnedButNotKept) {
  const std::size_t one = an::tu(shaped_source(100))->memory_bytes();
  an::testing::set_unit_memo_limits({.entries = 16, .bytes = one / 2});
  EXPECT_EQ(an::testing::unit_memo_size(), 0u);  // shrinking the limit trims at once
  an::UnitPtr big = an::tu(shaped_source(101));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(an::testing::unit_memo_size(), 0u);
  EXPECT_EQ(an::testing::unit_memo_bytes(), 0u);
  auto list = an::infile_funcs(shaped_source(101));
  auto lk = list->lock();
  EXPECT_EQ(list->funcs.size(), 1u);
}

namespace {

// Sources of one shape with many functions, so that what a unit keeps of its analyses weighs something.
std::string many_functions(int tag) {
  std::string s;
  for (int i = 0; i < 400; ++i)
    s += "int kept_" + std::to_string(tag) + "_" + std::to_string(i) + "(int x) { return x + " +
         std::to_string(i) + "; }\n";
  return s;
}

}  // namespace

TEST_F(UnitMemoLimits, KeptResultsCountTowardTheByteLimitAndGoWithTheirUnit) {
  const std::string a_src = many_functions(1), b_src = many_functions(2);
  an::UnitPtr probe = an::tu(a_src);
  ASSERT_EQ(an::testing::unit_memo_bytes(), probe->memory_bytes());
  EXPECT_EQ(an::all_functions(a_src).size(), 400u);
  const std::size_t kept = an::testing::unit_memo_bytes() - probe->memory_bytes();
  ASSERT_GT(kept, 400u * sizeof(std::string));
  (void)an::all_functions(a_src);
  (void)an::func_span(a_src, "kept_1_7");
  EXPECT_EQ(an::testing::unit_memo_bytes(), probe->memory_bytes() + kept);  // kept once, charged once
  probe.reset();
  an::testing::clear_unit_memo();

  // Room for both units and half of what one of them keeps.
  an::UnitPtr a = an::tu(a_src);
  std::weak_ptr<const an::ParsedUnit> b = an::tu(b_src);
  an::testing::set_unit_memo_limits({.entries = 16, .bytes = an::testing::unit_memo_bytes() + kept / 2});
  ASSERT_EQ(an::testing::unit_memo_size(), 2u);
  EXPECT_EQ(an::all_functions(a_src).size(), 400u);  // "a" is the more recent: "b" goes
  EXPECT_EQ(an::testing::unit_memo_size(), 1u);
  EXPECT_EQ(an::testing::unit_memo_bytes(), a->memory_bytes() + kept);
  EXPECT_TRUE(b.expired());
  EXPECT_EQ(an::tu(a_src), a);
}

TEST(AnalysisParse, EmptySourceHasNothing) {
  EXPECT_TRUE(names_of_funcs("").empty());
  EXPECT_TRUE(names_of_records("").empty());
  EXPECT_TRUE(an::parse_errors("").empty());
}

TEST(AnalysisParse, ParseErrorsAreDistinctAndAtMostFive) {
  const std::string seven = "void f() { a1(); a2(); a3(); a4(); a5(); a6(); a7(); }\n";
  auto errs = an::parse_errors(seven);
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0], "use of undeclared identifier 'a1'");
  EXPECT_EQ(errs[4], "use of undeclared identifier 'a5'");

  auto dup = an::parse_errors("void f() { zz(); }\nvoid g() { zz(); }\n");
  EXPECT_EQ(dup, std::vector<std::string>{"use of undeclared identifier 'zz'"});

  EXPECT_TRUE(an::parse_errors("int f(int x) { int unused; return x; }\n#warning careful\n").empty());
}

TEST(AnalysisParse, ParseErrorsUseTheFlagsGiven) {
  const std::string src = "#ifndef OK\n#error not ok\n#endif\n#ifdef BAD\n#error bad\n#endif\n";
  EXPECT_EQ(an::parse_errors(src, {"-DBAD"}), (std::vector<std::string>{"not ok", "bad"}));
  EXPECT_TRUE(an::parse_errors(src, {"-DOK"}).empty());
  EXPECT_EQ(an::parse_errors(src), (std::vector<std::string>{"not ok"}));
}

// A project's header of the same name as an installed one is the one read, as its compiler reads it: the
// unit's own directories come before the compiler's, through the precompiled head and without it.
TEST(AnalysisParse, AVendoredHeaderShadowsTheInstalledOne) {
  const quorvane::testutil::TempDir inc("qv-vendored-");
  quorvane::testutil::write_file(inc.path() / "stdint.h", "#define VENDORED_MARK 1\n");
  struct Row {
    const char* name;
    std::string source;
    ParseFlags flags;
  };
  const std::string head = "#include <stdint.h>\nint f() { return VENDORED_MARK; }\n";
  const std::string later = "int g();\n#include <stdint.h>\nint f() { return VENDORED_MARK; }\n";
  const Row rows[] = {
      {"-isystem, in the head", head, {"-isystem", inc.str()}},
      {"-isystem, after the head", later, {"-isystem", inc.str()}},
      {"-isystem joined", head, {"-isystem" + inc.str()}},
      {"-I", later, {"-I", inc.str()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(an::parse_errors(row.source, row.flags).empty())
        << an::parse_errors(row.source, row.flags).front();
  }
  // Without the directory the installed header is read, which has no such macro.
  EXPECT_FALSE(an::parse_errors(head).empty());
}

TEST(AnalysisParse, FailedParseIsReportedAndNotMemoised) {
  const std::string src = "int x;\n";
  EXPECT_EQ(an::parse_errors(src, {"--target=bogus-none"}),
            std::vector<std::string>{"libclang parse failed: Failure"});
  EXPECT_EQ(an::parse_errors(src, {"-x", "nonsense"}),
            std::vector<std::string>{"libclang parse failed: ASTReadError"});
  EXPECT_THROW(an::tu(src, {"--target=bogus-none"}), an::ParseFailure);
  EXPECT_THROW(an::infile_funcs(src, {"--target=bogus-none"}), an::ParseFailure);
}

// A rewrite is held to the errors its file adds when parsed alone: a header it forgot, not the ones the
// unit's flags could never reach.
TEST(AnalysisParse, AddedParseErrorIsTheFirstTheBaselineLacks) {
  const std::string vec = "#include <vector>\n";
  const std::string orig = vec + "int f(std::vector<int> v) { return v.empty() ? 0 : v[0]; }\n";
  const std::string nth =
      "int f(std::vector<int> v) { if (v.empty()) return 0; std::nth_element(v.begin(), v.begin(), v.end()); "
      "return v[0]; }\n";
  // Configured by a build the parse does not see, and using what that build would provide.
  const std::string unconfigured =
      "#ifndef CONFIGURED\n#error not configured\n#endif\n" + vec + "int limit() { return GEN_LIMIT; }\n";
  struct Row {
    const char* name;
    std::string baseline, source;
    ParseFlags flags;
    std::optional<std::string> added;
  };
  const std::vector<Row> rows = {
      {"a missing include", orig, vec + nth, {}, "no member named 'nth_element' in namespace 'std'"},
      {"the include is there", orig, vec + "#include <algorithm>\n" + nth, {}, std::nullopt},
      {"an undeclared name",
       orig,
       vec + "int f(std::vector<int> v) { return helper(v); }\n",
       {},
       "use of undeclared identifier 'helper'"},
      {"warnings are no errors",
       orig,
       vec + "#warning careful\nint f(std::vector<int> v) { int unused; return v.empty() ? 0 : v[0]; }\n",
       {},
       std::nullopt},
      {"unless the flags make them so",
       orig,
       vec + "#warning careful\n" + orig.substr(vec.size()),
       {"-Werror"},
       "careful"},
      {"the original's own errors count nothing",
       unconfigured + orig.substr(vec.size()),
       unconfigured + "int f(std::vector<int> v) { return v.empty() ? GEN_LIMIT : v[0] + GEN_LIMIT; }\n",
       {},
       std::nullopt},
      {"beside them, a new one counts",
       unconfigured + orig.substr(vec.size()),
       unconfigured + nth,
       {},
       "no member named 'nth_element' in namespace 'std'"},
      {"the flags the unit is read with",
       "#ifndef OK\n#error off\n#endif\nint f() { return 1; }\n",
       "#ifndef OK\n#error off\n#endif\nint f() { return ONLY_WITH_OK; }\n",
       {"-DOK", "-DONLY_WITH_OK=2"},
       std::nullopt},
      {"neither side parses", "int x;\n", "int y;\n", {"--target=bogus-none"}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(an::added_parse_error(r.baseline, r.source, r.flags), r.added);
  }
}

// Threads asking for one text at once share one parse, and a parse that fails fails for each of them.
TEST(AnalysisParse, ConcurrentAskersOfOneTextShareItsOutcome) {
  for (const ParseFlags& flags : {ParseFlags{"-DSHARED_ONE"}, ParseFlags{"--target=bogus-none"}}) {
    const std::string src = "int shared_parse_" + std::to_string(flags.size()) + "();\n";
    std::vector<an::UnitPtr> units(4);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        try {
          units[i] = an::tu(src, flags);
        } catch (const an::ParseFailure&) {
          ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    if (flags.front() == "-DSHARED_ONE") {
      ASSERT_NE(units[0], nullptr);
      for (const auto& u : units) EXPECT_EQ(u, units[0]);
    } else {
      EXPECT_EQ(failures.load(), 4);
    }
  }
}

TEST(AnalysisParse, InFileFunctionsArePrunedToTheSource) {
  const std::string src =
      "#include \"helper.hpp\"\n"
      "int declared_only(int);\n"
      "int top(int x) { return helper_twice(x); }\n"
      "namespace a { namespace b { int deep() { return 1; } } }\n"
      "extern \"C\" { int linked() { return 2; } }\n"
      "namespace { int hidden() { return 3; } }\n"
      "struct S { int method() { return 4; } S() {} };\n"
      "template <class T> T tmpl(T t) { return t; }\n"
      "int declared_only(int v) { return v; }\n";
  EXPECT_EQ(names_of_funcs(src, {"-I" + FIXTURES}),
            (std::vector<std::string>{"top", "deep", "linked", "hidden", "declared_only"}));
  // Memoised: the same list object for the same key.
  EXPECT_EQ(an::infile_funcs(src, {"-I" + FIXTURES}), an::infile_funcs(src, {"-I" + FIXTURES}));
}

TEST(AnalysisParse, InFileRecordsIncludeNestedAndLocalOnes) {
  const std::string src =
      "#include \"helper.hpp\"\n"  // HelperRecord is a header's
      "struct Fwd;\n"
      "struct Outer { class Inner { int z; }; int y; };\n"
      "template <class T> struct Tpl { T t; };\n"
      "union U { int i; float f; };\n"
      "int f() { struct Local { int q; }; return Local{1}.q; }\n"
      "class Last {};\n";
  auto unit = an::tu(src, {"-I" + FIXTURES});
  auto lk = unit->lock();
  std::vector<std::string> names;
  an::infile_records(*unit, [&](CXCursor c) {
    names.push_back(an::spelling(c));
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Outer", "Inner", "Local", "Last"}));
}

TEST(AnalysisParse, WalkIsPreOrderAndStoppable) {
  const std::string src = "int f(int a) { return a + 1; }\nint g() {}\n";
  auto list = an::infile_funcs(src);
  auto lk = list->lock();
  ASSERT_EQ(list->funcs.size(), 2u);
  std::vector<CXCursorKind> kinds;
  an::walk(list->funcs[0], [&](CXCursor c) { kinds.push_back(clang_getCursorKind(c)); });
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], CXCursor_FunctionDecl);
  EXPECT_EQ(kinds[1], CXCursor_ParmDecl);
  EXPECT_EQ(kinds[2], CXCursor_CompoundStmt);
  EXPECT_EQ(kinds[3], CXCursor_ReturnStmt);

  int seen = 0;
  an::walk(list->funcs[0], [&](CXCursor) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);

  // A parameter declaration without children yields itself alone.
  std::vector<CXCursor> parm;
  an::walk(clang_Cursor_getArgument(list->funcs[0], 0), [&](CXCursor c) { parm.push_back(c); });
  EXPECT_EQ(parm.size(), 1u);
}

TEST(AnalysisParse, TokensCarryByteOffsets) {
  const std::string src = "// é\nint f() { return 7; }\n";
  auto list = an::infile_funcs(src);
  auto lk = list->lock();
  auto toks = an::tokens(list->funcs.at(0));
  ASSERT_FALSE(toks.empty());
  EXPECT_EQ(toks[0].spelling, "int");
  EXPECT_EQ(toks[0].start, src.find("int"));
  EXPECT_EQ(toks.back().spelling, "}");
  EXPECT_EQ(toks.back().end, src.rfind('}') + 1);
  for (const auto& t : toks) EXPECT_EQ(src.substr(t.start, t.end - t.start), t.spelling);
}

TEST(AnalysisParse, ConcurrentThreadsWithTheirOwnFlags) {
  const std::string src = "#ifdef WIDE\nlong pick() { return 1; }\n#else\nint pick() { return 1; }\n#endif\n";
  std::vector<std::string> results(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      const ParseFlags flags = i % 2 ? ParseFlags{"-DWIDE"} : ParseFlags{};
      for (int k = 0; k < 5; ++k) {
        auto list = an::infile_funcs(src, flags);
        auto lk = list->lock();
        results[i] = an::spelling(clang_getCursorResultType(list->funcs.at(0)));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(results, (std::vector<std::string>{"int", "long", "int", "long"}));
}

// The precompiled header this process made for `head`, found by the header text beside it.
std::optional<std::filesystem::path> made_head(const std::string& head) {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    if (dir.path().filename().string().rfind("quorvane-heads-", 0) != 0) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path(), ec)) {
      std::filesystem::path pch = f.path();
      if (pch.extension() != ".pch") continue;
      std::ifstream in(std::filesystem::path(pch).replace_extension(".hpp"));
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text == head) return pch;
    }
  }
  return std::nullopt;
}

TEST(AnalysisParse, AHeadThatNoLongerLoadsIsMadeAgain) {
  const std::string head = "#include <deque>\n#include <bitset>\n";
  auto text = [&](int i) { return head + "int reload_" + std::to_string(i) + "() { return 1; }\n"; };
  const std::size_t before = an::detail::parses_through_heads();
  EXPECT_EQ(names_of_funcs(text(1)), std::vector<std::string>{"reload_1"});
  ASSERT_EQ(an::detail::parses_through_heads(), before + 1);
  const std::optional<std::filesystem::path> pch = made_head(head);
  ASSERT_TRUE(pch.has_value());
  for (const std::string& damage : {std::string("cut"), std::string(64, '\xff')}) {
    SCOPED_TRACE(damage.size());
    std::ofstream(*pch, std::ios::trunc) << damage;
    const std::size_t at = an::detail::parses_through_heads();
    // Read as without it, and the header is made again for the next text of the head.
    EXPECT_EQ(names_of_funcs(text(static_cast<int>(10 + damage.size()))),
              std::vector<std::string>{"reload_" + std::to_string(10 + damage.size())});
    EXPECT_EQ(an::detail::parses_through_heads(), at);
    EXPECT_EQ(names_of_funcs(text(static_cast<int>(100 + damage.size()))),
              std::vector<std::string>{"reload_" + std::to_string(100 + damage.size())});
    EXPECT_EQ(an::detail::parses_through_heads(), at + 1);
  }
}

TEST(AnalysisParse, ArgumentsOfKnownKindsShareAHead) {
  EXPECT_TRUE(an::detail::head_args_allowed({"-std=c++20", "-fPIC", "-isystem", "/usr/include", "-DX=1", "-D",
                                             "Y", "-O2", "-march=native", "-Wall", "-pthread"}));
  for (const char* bad : {"-include", "-imacros", "-include-pch", "-fmodules", "-fplugin=x.so", "-x",
                          "--target=x86_64-linux-gnu", "-Xclang"})
    EXPECT_FALSE(an::detail::head_args_allowed({"-std=c++20", bad, "v"})) << bad;
  // A value is not read as an option of its own.
  EXPECT_TRUE(an::detail::head_args_allowed({"-D", "-include"}));
}

// Texts that open with the same system includes load them precompiled; what a parse tells stays what a
// parse without the header tells: its functions, the macros of the headers (the reply checks follow them
// through their definitions) and its errors, with a header that does not compile read as before.
TEST(AnalysisParse, TextsOfOneHeadLoadItPrecompiledAndReadAsWithout) {
  const std::string head = "#include <cstdio>\n\n#include <string>\n#include <vector>\n";
  auto macro_defined = [](const an::UnitPtr& unit, const std::string& name) {
    auto lk = unit->lock();
    bool found = false;
    an::visit_descendants(unit->root(), [&](CXCursor c) {
      if (clang_getCursorKind(c) == CXCursor_MacroDefinition && an::spelling(c) == name) found = true;
      return an::Walk::Skip;
    });
    return found;
  };
  const std::size_t before = an::detail::parses_through_heads();
  const std::string a = head + "int head_a(const std::vector<int>& v) { return v.empty() ? EOF : 1; }\n";
  const std::string b = head + "int head_b(const std::string& s) { return (int)s.size(); }\n";
  EXPECT_EQ(names_of_funcs(a), std::vector<std::string>{"head_a"});
  EXPECT_EQ(names_of_funcs(b), std::vector<std::string>{"head_b"});
  EXPECT_EQ(an::detail::parses_through_heads(), before + 2);
  EXPECT_TRUE(macro_defined(an::tu(a), "EOF"));
  EXPECT_TRUE(an::parse_errors(a).empty());

  const struct {
    std::string source;
    ParseFlags extra;
    std::vector<std::string> errors;
  } rows[] = {
      // An error is told by a parse without the header, as it always was.
      {head + "int head_c() { return undeclared_c; }\n", {}, {"use of undeclared identifier 'undeclared_c'"}},
      {"#include <no_such_header_q>\n#include <vector>\nint head_d();\n",
       {},
       {"'no_such_header_q' file not found"}},
      // Flags outside the list parse as before.
      {head + "int head_e();\n", {"-include", "cstddef"}, {}},
  };
  for (const auto& r : rows) {
    const std::size_t at = an::detail::parses_through_heads();
    EXPECT_EQ(an::parse_errors(r.source, r.extra), r.errors) << r.source;
    EXPECT_EQ(an::detail::parses_through_heads(), at) << r.source;
  }
}
