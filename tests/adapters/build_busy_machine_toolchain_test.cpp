// Builds and probes on a machine too busy to answer quickly, and the files a build leaves: a compiler that
// waits long in wall time but spends little CPU still gets its answers, and a build writes nothing outside
// the cache root and the caller's work directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/build/toolchain_testing.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/proc.hpp"

using namespace quorvane;
using namespace quorvane::adapters::cpp::build;
namespace build = quorvane::adapters::cpp::build;
namespace fs = std::filesystem;
using testutil::EnvGuard;
using testutil::write_file;
using Words = std::vector<std::string>;

namespace {

const char* HELLO = "#include <cstdio>\nint main(){ std::puts(\"hello\"); return 0; }\n";

void forget_everything() {
  build::testing::reset_toolchains();
  build::testing::reset_fast_linker();
  build::testing::reset_compiler_identity();
  build::testing::reset_ccache();
}

// A private TMPDIR, so that every cache and kept answer starts empty, and memos forgotten before and after:
// what a test's PATH made of "clang++" must not reach another test.
class BusyMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ + "/tmp");
    fs::create_directories(tmp_ + "/work");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    forget_everything();
  }
  void TearDown() override {
    set_build_timeout(DEFAULT_BUILD_TIMEOUT_SEC);
    tmpdir_.reset();
    forget_everything();
  }
  std::string root() const { return tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()); }
  BuildOptions opts(Words flags = {"-std=c++20", "-O1"}) const {
    BuildOptions o;
    o.flags = std::move(flags);
    o.workdir = tmp_ + "/work";
    return o;
  }
  // The names directly in `dir`, sorted.
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir_{"qv-busy-"};
  std::string tmp_ = dir_.str();
  std::optional<EnvGuard> tmpdir_;
};

}  // namespace

// A clang++ that sleeps 70 s before every compile or link (a machine at load 100 looks like this) and spends
// no CPU meanwhile: the sanitizer probes still choose it with C++20, the fast linker is still found, a build
// through it succeeds, and nothing negative is kept for later processes. The four run side by side, so the
// test waits about two of the sleeps.
TEST_F(BusyMachine, SlowCompilerStillGetsItsAnswers) {
  const auto real = util::find_executable("clang++");
  ASSERT_TRUE(real) << "needs clang++";
  const std::string bin = tmp_ + "/bin";
  fs::create_directories(bin);
  // Preprocessor runs (ccache's, the include search) and --version stay fast.
  write_file(bin + "/clang++",
             "#!/bin/sh\ncase \" $* \" in\n  *\" -E \"*) ;;\n  *\" -o \"*) sleep 70 ;;\nesac\nexec " + *real +
                 " \"$@\"\n");
  ::chmod((bin + "/clang++").c_str(), 0755);
  EnvGuard path("PATH", (bin + ":" + util::env_get("PATH").value_or("/usr/bin:/bin")).c_str());
  forget_everything();

  auto asan = std::async(std::launch::async, [] { return sanitizer_toolchain(); });
  auto tsan = std::async(std::launch::async, [] { return tsan_toolchain(); });
  auto linker = std::async(std::launch::async, [] { return fast_linker("clang++"); });
  auto built =
      std::async(std::launch::async, [&] { return compile_program(HELLO, tmp_ + "/work/hello", opts()); });

  const Toolchain clang{"clang++", "-std=c++20"};
  EXPECT_EQ(asan.get(), clang);
  EXPECT_EQ(tsan.get(), clang);
  EXPECT_EQ(linker.get(), (Words{"-fuse-ld=mold"}));
  const Artifact a = built.get();
  ASSERT_TRUE(a.build_ok) << a.stderr;
  const auto r = runtime::run({a.binary_path});
  EXPECT_EQ(r.stdout, "hello\n");

  // Every kept answer is a positive one: no g++ fallback, no "no fast linker".
  const std::string store = root() + "/quorvane-probe";
  ASSERT_TRUE(fs::is_directory(store));
  int answers = 0;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() == ".limits") continue;
    const std::string kept = util::read_bytes(e.path().string());
    EXPECT_FALSE(kept.empty()) << e.path();
    EXPECT_NE(kept.rfind("g++\n", 0), 0u) << kept;
    ++answers;
  }
  EXPECT_GE(answers, 3);  // both sanitizers and the linker
}

// The README's clean-up line holds: with an empty HOME and CCACHE_DIR unset, builds through ccache and
// without it, and one stopped at its CPU bound mid-compile, write nothing under HOME and leave nothing in
// the temporary directory but the cache root; ccache's objects are under that root.
TEST_F(BusyMachine, BuildsWriteOnlyUnderTheCacheRootAndTheWorkDirectory) {
  const fs::path home = tmp_ + "/home";  // beside the temporary directory, so it is not counted in it
  fs::create_directories(home);
  EnvGuard home_var("HOME", home.c_str());
  EnvGuard ccache_dir("CCACHE_DIR", nullptr);
  EnvGuard xdg_cache("XDG_CACHE_HOME", nullptr);
  EnvGuard xdg_config("XDG_CONFIG_HOME", nullptr);
  ASSERT_TRUE(util::find_executable("ccache")) << "needs ccache";

  Artifact a = compile_program(HELLO, tmp_ + "/work/two-step", opts());
  ASSERT_TRUE(a.build_ok) << a.stderr;
  {
    // A PATH of the toolchain alone, without ccache: the one-step path.
    const std::string bin = tmp_ + "/nocc";
    fs::create_directories(bin);
    for (const char* tool : {"clang++", "mold", "ld.mold", "ld.lld", "ld.gold", "ld"})
      if (auto p = util::find_executable(tool)) fs::create_symlink(*p, bin + "/" + tool);
    EnvGuard bare("PATH", bin.c_str());
    build::testing::reset_ccache();
    Artifact b = compile_program("int main(){return 0;}", tmp_ + "/work/one-step", opts());
    ASSERT_TRUE(b.build_ok) << b.stderr;
  }
  build::testing::reset_ccache();
  // Constant evaluation that runs far past a one-second bound: the compiler is killed mid-compile.
  set_build_timeout(1);
  Artifact slow = compile_program(
      "constexpr long f(){ long s = 0; for (long i = 0; i < 4000000000L; ++i) s += i % 7; return s; }\n"
      "static_assert(f() > 0);\nint main(){}\n",
      tmp_ + "/work/slow", opts({"-std=c++20", "-fconstexpr-steps=2147483647"}));
  EXPECT_FALSE(slow.build_ok);
  EXPECT_TRUE(slow.timed_out) << slow.stderr;
  EXPECT_EQ(slow.stderr, "the build used its 1 s of compiler CPU");

  EXPECT_TRUE(fs::is_empty(home)) << "written under HOME";
  EXPECT_EQ(names_in(tmp_ + "/tmp"), Words{"quorvane-" + std::to_string(::geteuid())});
  const std::string cc = root() + "/quorvane-ccache";
  ASSERT_TRUE(fs::is_directory(cc));
  EXPECT_FALSE(fs::is_empty(cc));
}
