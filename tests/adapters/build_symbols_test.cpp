// Which library symbols count as pure code that a rewrite may newly reach, and which reach outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapters/language/cpp/build/call_graph.hpp"
#include "adapters/language/cpp/build/symbols.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace build = quorvane::adapters::cpp::build;

// The table pins classifications by exact symbol, and every expectation is independent, so a new
// library symbol can be added as a row without touching the rest. A name wrongly marked pure would
// let a rewrite newly reach the outside unnoticed, which is why the false half is as long as the
// true half.
TEST(PureLibrarySymbol, Table) {
  struct Case {
    const char* name;
    bool pure;
  };
  // Several rows are near neighbours on purpose, so no shared piece of a name can decide the
  // answer. __memcpy_chk is pure and __printf_chk is not; the vtable _ZTVSt12length_error is pure
  // and that of basic_filebuf is not; basic_string's _M_create is pure and basic_stringstream's
  // constructor is not.
  const Case cases[] = {
      // allocation, memory and string routines, <cmath>, compiler helpers
      {"_Znwm", true},
      {"_ZdlPvm", true},
      {"_ZnwmRKSt9nothrow_t", true},
      {"malloc", true},
      {"memcpy", true},
      {"__memcpy_chk", true},
      {"strlen", true},
      {"strtol", false},  // reads the locale
      {"sqrt", true},
      {"sqrtf", true},
      {"__udivti3", true},
      // C++ runtime and libstdc++ container support
      {"__cxa_guard_acquire", true},
      {"__cxa_throw", true},
      {"_Unwind_Resume", true},
      {"_ZSt20__throw_length_errorPKc", true},
      {"_ZNSt8__detail15_List_node_base7_M_hookEPS0_", true},
      {"_ZNKSt8__detail20_Prime_rehash_policy14_M_need_rehashEmmm", true},
      {"_ZSt11_Hash_bytesPKvmm", true},
      {"_ZSt18_Rb_tree_incrementPSt18_Rb_tree_node_base", true},
      {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_createERmm", true},
      {"_ZTVSt12length_error", true},
      {"_ZNSt12length_errorD1Ev", true},
      // I/O, the environment, processes, threads, time, loading: all outside
      {"connect", false},
      {"socket", false},
      {"open", false},
      {"read", false},
      {"getenv", false},
      {"secure_getenv", false},
      {"environ", false},
      {"__environ", false},
      {"fork", false},
      {"popen", false},
      {"syscall", false},
      {"dlopen", false},
      {"printf", false},
      {"__printf_chk", false},
      {"__sprintf_chk", false},
      {"strftime", false},
      {"pthread_create", false},
      {"_ZSt4cout", false},
      {"_ZNSolsEi", false},
      {"_ZNSt7__cxx1118basic_stringstreamIcSt11char_traitsIcESaIcEEC1Ev", false},
      {"_ZTVSt13basic_filebufIcSt11char_traitsIcEE", false},
      {"_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE", false},
      {"_ZNSt13random_device7_M_initERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", false},
      {"_ZNSt6chrono3_V212system_clock3nowEv", false},
      {"_ZNSt6chrono3_V212steady_clock3nowEv", false},
      {"signal", false},
      {"setitimer", false},
      {"strtod", false},
      {"_ZNSt7__cxx119to_stringEd", false},    // the floating-point overload formats through the locale
      {"mempcpy_like_but_not_listed", false},  // no prefix admits a name
  };
  // EXPECT rather than ASSERT lets one run list every misclassified symbol, and the streamed name
  // is needed because all rows fail on this same line.
  for (const auto& c : cases) EXPECT_EQ(build::pure_library_symbol(c.name), c.pure) << c.name;
}

// Text that cannot be demangled comes back unchanged, so a refusal has a name to print for plain C
// functions and for malformed names that merely start with _Z.
TEST(PureLibrarySymbol, DemangledNamesNameTheRefusal) {
  EXPECT_EQ(build::demangle("_ZSt4cout"), "std::cout");
  EXPECT_EQ(build::demangle("connect"), "connect");
  EXPECT_EQ(build::demangle("_Znot_a_name"), "_Znot_a_name");
}

// A compile that ran out of room in TMPDIR says so, whichever of the two files it was; other failures keep
// the compiler's words. The compiler is a script: its answer depends on the text it is given.
TEST(NewSymbolRefusal, ABuildThatRanOutOfSpaceNamesTmpdir) {
  quorvane::testutil::TempDir dir("quorvane-symbols-test-");
  const std::string cxx = dir.str() + "/fake-c++";
  // The script takes the last argument before -o as the source, so it depends on the caller
  // placing the source directly in front of -o. It picks its answer by searching that source for
  // FULL or BAD. It never writes an output file, so success here means exit status 0 and nothing
  // more.
  quorvane::testutil::write_file(
      cxx,
      "#!/bin/sh\n"
      "for a; do [ \"$a\" = -o ] && break; src=$a; done\n"
      "if grep -q FULL \"$src\"; then\n"
      "  echo 'fatal error: IO failure on output stream: No space left on device' >&2\n"
      "  exit 1\n"
      "fi\n"
      "if grep -q BAD \"$src\"; then echo 'x.cpp:1:1: error: BAD' >&2; exit 1; fi\n"
      "exit 0\n");
  std::filesystem::permissions(cxx, std::filesystem::perms::owner_all);
  // The expected message quotes the value of TMPDIR, so the variable is pinned to a directory
  // whose path the test knows.
  quorvane::util::ScopedEnvironment env({"TMPDIR"}, {{"TMPDIR", dir.str()}});
  const std::string full =
      "no space left in TMPDIR " + dir.str() + "; free some space or point TMPDIR elsewhere";
  // Each row has exactly one failing source. FULL gives the same message on either side, while BAD
  // gives a different sentence for the original and for the rewrite, followed by the compiler's
  // own line.
  struct Case {
    std::string original, rewritten, why;
  } cases[] = {
      {"int FULL;", "int f;", full},
      {"int f;", "int FULL;", full},
      {"int BAD;", "int f;",
       "the original file does not compile on its own, so its symbols could not be read: x.cpp:1:1: error: "
       "BAD"},
      {"int f;", "int BAD;", "the rewritten file does not compile on its own: x.cpp:1:1: error: BAD"},
  };
  for (const auto& c : cases) {
    auto why = build::new_symbol_refusal(quorvane::runtime::sandbox_runner(), {.original = c.original,
                                                                               .rewritten = c.rewritten,
                                                                               .file = dir.str() + "/x.cpp",
                                                                               .workdir = dir.str(),
                                                                               .cxx = cxx});
    // A missing refusal is compared as "(none)", so it shows up as an ordinary mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(why.value_or("(none)"), c.why) << c.original << " / " << c.rewritten;
  }
}

// The IR's definitions name what they call and take the address of; a vtable names its methods. What is
// only declared has no definition to reach into.
TEST(IrGraph, ReachesThroughCallsAddressesAndTables) {
  // The raw string keeps \00 as a backslash and two digits, as the IR text spells it; an ordinary
  // literal would turn it into a NUL byte.
  const std::string ir = R"IR(@.str = private unnamed_addr constant [6 x i8] c"@fake\00", align 1
@_ZTV3Box = linkonce_odr unnamed_addr constant { [3 x ptr] } { [3 x ptr] [ptr null, ptr null, ptr @_ZN3Box3getEv] }
@"quoted name" = global i32 0

define dso_local noundef i32 @_Z3topv() #0 {
entry:
  %c = call noundef i32 @_Z4sortIiEvv()
  store ptr @_ZTV3Box, ptr %p, align 8
  %d = load i32, ptr @"quoted name", align 4
  ret i32 %c
}

define linkonce_odr noundef i32 @_Z4sortIiEvv() #1 comdat personality ptr @__gxx_personality_v0 {
  %x = invoke noundef zeroext i1 @_ZltRK2PtS1_(ptr %a, ptr %b)
          to label %ok unwind label %bad
  call void @llvm.memcpy.p0.p0.i64(ptr %a, ptr %b, i64 4, i1 false)
  ret i32 0
}

define noundef zeroext i1 @_ZltRK2PtS1_(ptr %a, ptr %b) {
  ret i1 false
}

define linkonce_odr i32 @_ZN3Box3getEv(ptr %this) {
  ret i32 1
}

define i32 @_Z6unusedv() {
  ret i32 @.str
}

declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)
declare i32 @__gxx_personality_v0(...)
)IR";
  const build::IrGraph g = build::read_ir_graph(ir);
  // Each entry is the whole path from the root to one definition, with shorter paths first. The
  // vtable is reached by the store in _Z3topv, and its table entry then leads on to _ZN3Box3getEv.
  // The invoke inside _Z4sortIiEvv gives the other path of three. _Z6unusedv is defined but
  // nothing reached from the root names it, and the personality routine is only declared, so
  // neither appears.
  std::vector<std::vector<std::string>> want = {
      {"_Z3topv", "_Z4sortIiEvv"},
      {"_Z3topv", "_ZTV3Box"},
      {"_Z3topv", "quoted name"},
      {"_Z3topv", "_Z4sortIiEvv", "_ZltRK2PtS1_"},
      {"_Z3topv", "_ZTV3Box", "_ZN3Box3getEv"},
  };
  EXPECT_EQ(build::reached_definitions(g, "_Z3topv"), want);
  EXPECT_FALSE(g.has("@fake")) << "a name inside a string constant is no symbol";
  EXPECT_FALSE(g.has("llvm.memcpy.p0.p0.i64"));
}
