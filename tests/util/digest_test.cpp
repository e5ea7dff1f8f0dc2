// SHA-1 and SHA-256 digests against known vectors.
#include "util/digest.hpp"

#include <gtest/gtest.h>

using namespace quorvane::util;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Two chained updates must hash like one call over the joined bytes, so update has to act on h
  // itself.
  h.update("a").update("bc");
  EXPECT_EQ(h.hex(), sha256_hex("abc"));
}
