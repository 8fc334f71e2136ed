/*
 * Checks cleanPath and joinPath as plain text functions, so the paths need not exist.
 */
#include "paths.h"

#include <gtest/gtest.h>

TEST(CleanPath, Table) {
  const struct { const char* in; const char* want; } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b", "a/b"},     {"a/../b", "b"},
      {"a/..", "."},      {"../a", "../a"},     {"a/../../b", "../b"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"}, {"abc/def/../ghi/.", "abc/ghi"},
      {"../../x/..", "../.."}, {"./", "."},     {"/./x/", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, Table) {
  EXPECT_EQ(joinPath("/root", "setup.log"), "/root/setup.log");
  // A name with a leading slash still lands under the base: "/root///x/../y" is cleaned to
  // "/root/y".
  EXPECT_EQ(joinPath("/root/", "/x/../y"), "/root/y");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("a", ""), "a");
  // Two empty parts give empty text, not the "." of cleanPath.
  EXPECT_EQ(joinPath("", ""), "");
}
