/*
 * Checks decodeManifest on small inline manifests: which members fill a Runtime, and which error
 * comes back even when other entries were decoded.
 */
#include "manifest.h"

#include <gtest/gtest.h>

TEST(Manifest, MembersMatchedWithoutCase) {
  std::map<std::string, Runtime> runtimes;
  ASSERT_EQ(decodeManifest(R"({"linux/amd64": {"URL": "https://u", "Sha256": "ab", "size": 3},
                                "Linux/amd64": {"url": "x"}, "darwin/arm64": {}})",
                           runtimes),
            Error::none());
  // Counted before the lookups below, because operator[] would add a missing key. Platform keys,
  // unlike member names, stay case-sensitive, and an empty object still makes an entry.
  ASSERT_EQ(runtimes.size(), 3u);
  EXPECT_EQ(runtimes["linux/amd64"].URL, "https://u");
  EXPECT_EQ(runtimes["linux/amd64"].SHA256, "ab");
  EXPECT_EQ(runtimes["Linux/amd64"].URL, "x");
  EXPECT_EQ(runtimes["darwin/arm64"].SHA256, "");
}

TEST(Manifest, Failures) {
  std::map<std::string, Runtime> runtimes;
  EXPECT_EQ(decodeManifest("not json", runtimes),
            Error("invalid character 'o' in literal null (expecting 'u')"));
  EXPECT_EQ(decodeManifest("", runtimes), Error("unexpected end of JSON input"));
  EXPECT_EQ(decodeManifest("[]", runtimes),
            Error("json: cannot unmarshal array into Go value of type map[string]main.Runtime"));
  EXPECT_EQ(decodeManifest(R"({"a": "b"})", runtimes),
            Error("json: cannot unmarshal string into Go value of type main.Runtime"));
  EXPECT_EQ(decodeManifest(R"({"a": {"url": 5}, "b": {"sha256": "s"}})", runtimes),
            Error("json: cannot unmarshal number into Go struct field Runtime.url of type string"));
  // The number under "a" is noted and skipped, so "b" is still decoded.
  EXPECT_EQ(runtimes["b"].SHA256, "s");
  // The map still holds "a" and "b" here; null must clear it without an error.
  EXPECT_EQ(decodeManifest("null", runtimes), Error::none());
  EXPECT_TRUE(runtimes.empty());
}
