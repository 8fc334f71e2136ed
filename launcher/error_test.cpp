/*
 * Pins the exact wording of file-system errors, comparing whole Error values, so a stray detail
 * would fail a case too.
 */
#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(Error, SystemWording) {
  EXPECT_EQ(pathError("mkdir", "/x", EACCES), Error("mkdir /x: permission denied"));
  EXPECT_EQ(pathError("open", "/x/setup.log", ENOTDIR), Error("open /x/setup.log: not a directory"));
  EXPECT_EQ(linkError("rename", "/a", "/b", EEXIST), Error("rename /a /b: file exists"));
  EXPECT_EQ(systemReason(ENOENT), "no such file or directory");
}
