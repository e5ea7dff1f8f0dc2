// Digests, lexical paths, unique temporary names and the error kinds.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

using namespace quorvane;
using namespace quorvane::util;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // The digest must not depend on how the input is split between updates.
  h.update("a").update("bc");
  EXPECT_EQ(h.hex(), sha256_hex("abc"));
}

// Only the last dot starts a suffix, so "a.tar.gz" gives ".gz" and the stem "a.tar". A leading
// dot, as in ".bashrc", or a final one, as in "a.", starts none, and the stem is then the whole
// name.
TEST(Paths, SuffixStemName) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* stem;
    const char* name;
  } cases[] = {
      {"src/a.cpp", ".cpp", "a", "a.cpp"},   {"a.tar.gz", ".gz", "a.tar", "a.tar.gz"},
      {".bashrc", "", ".bashrc", ".bashrc"}, {"dir/", "", "dir", "dir"},
      {"noext", "", "noext", "noext"},       {"a.", "", "a.", "a."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_suffix(c.path), c.suffix) << c.path;
    EXPECT_EQ(path_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(path_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(path_parent("src/a.cpp"), "src");
  // A bare name has "." as its parent, not an empty string.
  EXPECT_EQ(path_parent("a.cpp"), ".");
  EXPECT_EQ(path_parent("/a"), "/");
}

TEST(Paths, Normalisations) {
  EXPECT_EQ(normalize_keep_dotdot("./src//a.cpp"), "src/a.cpp");
  // This form keeps ".." because dropping "a/.." changes the meaning when a is a symbolic link;
  // normpath below does fold it.
  EXPECT_EQ(normalize_keep_dotdot("a/../b/./c"), "a/../b/c");
  EXPECT_EQ(normalize_keep_dotdot("/x/./y/"), "/x/y");
  EXPECT_EQ(normalize_keep_dotdot(""), ".");
  EXPECT_EQ(normpath("a/../b/./c"), "b/c");
  EXPECT_EQ(normpath("/../a"), "/a");
  EXPECT_EQ(normpath("../a"), "../a");
  EXPECT_EQ(normpath("//x/y"), "//x/y");
  EXPECT_EQ(absolute_lexical("b/../c", "/w"), "/w/c");
  EXPECT_EQ(relpath("/w/src/a.cpp", "/w"), "src/a.cpp");
  // Two levels up from /w/x reach the root, then the path goes down to other/a.cpp.
  EXPECT_EQ(relpath("/other/a.cpp", "/w/x"), "../../other/a.cpp");
}

TEST(UniqueTmp, PerThreadNames) {
  std::string a = unique_tmp("/src/a.cpp");
  EXPECT_EQ(a, unique_tmp("/src/a.cpp"));
  EXPECT_EQ(a, "/src/a.cpp." + std::to_string(::getpid()) + "." + std::to_string(current_tid()) + ".tmp");
  std::string named = unique_tmp("x.y.z", "quorvane-tmp");
  EXPECT_EQ(named.rfind("x.y.z.", 0), 0u);
  EXPECT_EQ(named.substr(named.size() - 13), ".quorvane-tmp");
  std::string other;
  std::thread t([&] { other = unique_tmp("/src/a.cpp"); });
  // The join must come first: it makes the write to other visible here.
  t.join();
  EXPECT_NE(a, other);
  // Compares the names up to the process id: the search starts at the last digit before ".tmp" and
  // stops at the dot in front of the thread id.
  EXPECT_EQ(a.substr(0, a.rfind('.', a.size() - 5)), other.substr(0, other.rfind('.', other.size() - 5)));
}

TEST(Errors, KindWords) {
  EXPECT_STREQ(ValueError("x").type_name(), "ValueError");
  EXPECT_STREQ(OSError("x").type_name(), "OSError");
  EXPECT_STREQ(ApplyError("x").type_name(), "ApplyError");
  EXPECT_STREQ(NotImplementedError("x").type_name(), "NotImplementedError");
  EXPECT_EQ(describe(ValueError("bad key")), "ValueError: bad key");
  // A standard library exception is described under the project's own kind word, so a failed
  // number conversion reads like any other bad value.
  EXPECT_EQ(describe(std::invalid_argument("stoi")), "ValueError: stoi");
  TomlParseError t("x");
  // Handlers for ValueError therefore catch a TOML parse error too.
  EXPECT_NE(dynamic_cast<ValueError*>(&t), nullptr);
}

// The handler for std::exception stands first, so it would win if Interrupted derived from that
// class. The false result proves that it does not, and that code which stops at ordinary errors
// cannot swallow a stop.
TEST(Errors, InterruptIsNotAnOrdinaryFailure) {
  // A handler for ordinary failures must let a stop through.
  auto absorbs = [] {
    try {
      throw Interrupted();
    } catch (const std::exception&) {
      return true;
    } catch (const Interrupted&) {
      return false;
    }
  };
  EXPECT_FALSE(absorbs());
}
