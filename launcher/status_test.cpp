/*
 * Checks the escaping byte by byte, then the path of a message from update to the document.
 */
#include "status.h"

#include <gtest/gtest.h>

TEST(Status, JsonString) {
  EXPECT_EQ(jsonString(""), "\"\"");
  EXPECT_EQ(jsonString("Preparing the runtime…"), "\"Preparing the runtime…\"");
  EXPECT_EQ(jsonString("<b>&</b>"), "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"");
  EXPECT_EQ(jsonString("a\"b\\c\n\r\t\x01\x1f"), "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\"");
  // The third character, U+202A, differs from the other two in its last byte alone and passes
  // unescaped.
  EXPECT_EQ(jsonString("\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa"), "\"\\u2028\\u2029\xe2\x80\xaa\"");
  // Each byte that does not start a valid sequence becomes one U+FFFD.
  EXPECT_EQ(jsonString("a\xff\xe2\x80z"), "\"a\\ufffd\\ufffd\\ufffdz\"");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\x7f\xf0\x9f\x98\x80"), "\"\x7f\xf0\x9f\x98\x80\"");
}

TEST(Status, DocumentFollowsUpdate) {
  // Expects the initial empty message, so no update may run earlier in the same process.
  EXPECT_EQ(statusDocument(), "{\"done\":false,\"message\":\"\"}\n");
  testing::internal::CaptureStdout();
  update("Setup complete. <now>");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Setup complete. <now>\n");
  EXPECT_EQ(statusDocument(), "{\"done\":false,\"message\":\"Setup complete. \\u003cnow\\u003e\"}\n");
}
