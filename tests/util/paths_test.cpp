// Lexical path helpers: names, suffixes, parents and the two normalisations.
#include "util/paths.hpp"

#include <gtest/gtest.h>

using namespace quorvane::util;

// A trailing slash is ignored, so "dir/" is named "dir". The suffix includes its dot, and stem
// plus suffix make up the name in each row.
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
  // The parent is never empty here: a bare name gives "." and a child of the root gives "/".
  EXPECT_EQ(path_parent("src/a.cpp"), "src");
  EXPECT_EQ(path_parent("a.cpp"), ".");
  EXPECT_EQ(path_parent("/a"), "/");
}

TEST(Paths, Normalisations) {
  // Empty and "." parts go, ".." parts stay.
  EXPECT_EQ(normalize_keep_dotdot("./src//a.cpp"), "src/a.cpp");
  EXPECT_EQ(normalize_keep_dotdot("a/../b/./c"), "a/../b/c");
  EXPECT_EQ(normalize_keep_dotdot("/x/./y/"), "/x/y");
  EXPECT_EQ(normalize_keep_dotdot(""), ".");
  EXPECT_EQ(normpath("a/../b/./c"), "b/c");
  // Nothing lies above the root, so ".." vanishes there, while a relative path has to keep its
  // leading "..".
  EXPECT_EQ(normpath("/../a"), "/a");
  EXPECT_EQ(normpath("../a"), "../a");
  // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own.
  EXPECT_EQ(normpath("//x/y"), "//x/y");
  EXPECT_EQ(absolute_lexical("b/../c", "/w"), "/w/c");
  EXPECT_EQ(absolute_lexical("a", "/"), "/a");  // not the POSIX "//" prefix
  EXPECT_EQ(absolute_lexical("a", "/w/"), "/w/a");
  EXPECT_EQ(relpath("/w/src/a.cpp", "/w"), "src/a.cpp");
  EXPECT_EQ(relpath("/other/a.cpp", "/w/x"), "../../other/a.cpp");
}
