/*
 * Checks sha256Hex against fixed digests.
 */
#include "digest.h"

#include <gtest/gtest.h>

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Without the explicit length, the leading NUL would leave an empty string.
  EXPECT_EQ(sha256Hex(std::string("\0\xff", 2)).size(), 64u);
}
