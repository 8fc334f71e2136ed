/*
 * Tests the decoder with a table of valid and malformed sequences, and the quoting with expected
 * literals.
 */
#include "utf8.h"

#include <gtest/gtest.h>

TEST(DecodeRune, Table) {
  const struct { std::string text; size_t length; uint32_t rune; } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x80\xa6", 3, 0x2026},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // continuation byte alone
  };
  for (const auto& c : cases) {
    uint32_t rune = 0;
    EXPECT_EQ(decodeRune(c.text, 0, rune), c.length) << c.text;
    // The rune is compared only on success, since a rejected sequence can leave a partial value
    // behind.
    if (c.length) EXPECT_EQ(rune, c.rune) << c.text;
  }
}

TEST(QuoteText, KeepsPrintableUnicode) {
  EXPECT_EQ(quoteText("…é"), "\"…é\"");
  EXPECT_EQ(quoteText(std::string("\x01\x7f\t", 3)), "\"\\x01\\x7f\\t\"");
  EXPECT_EQ(quoteText("\xc2\xa0\xe2\x80\xa8"), "\"\\u00a0\\u2028\"");
  // These three bytes have the shape of one sequence but encode a surrogate, so each is escaped
  // separately as an invalid byte.
  EXPECT_EQ(quoteText("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
  EXPECT_EQ(quoteText("https://h/a\"b\\c"), "\"https://h/a\\\"b\\\\c\"");
}
