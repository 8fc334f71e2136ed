/*
 * Pins the exact wording of checkJsonSyntax's errors, which decodeManifest hands on unchanged. A
 * table pairs each malformed text with its expected message; the checks after it cover a NUL byte
 * and texts that must pass. Each call gets its own text and returns its own Error, so the cases do
 * not depend on their order.
 */
#include "json_syntax.h"

#include <gtest/gtest.h>

TEST(JsonSyntax, MessagesOfTheUsualScanner) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\x01" "\"", "invalid character '\\x01" "' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff" "", "invalid character 'ÿ' looking for beginning of value"},
      {"…", "invalid character 'â' looking for beginning of value"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":[1,{\"b\":nulL}]}", "invalid character 'L' in literal null (expecting 'l')"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"\\u00", "invalid character ' ' in \\u hexadecimal character escape"},
      {"{\"a\":\"b\"\n,\"c\"}", "invalid character '}' after object key"},
      {")", "invalid character ')' looking for beginning of value"},
      {"{\"a\":1}\x80" "", "invalid character '\\u0080' after top-level value"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(checkJsonSyntax(text), Error(message));
  }
  // The explicit length keeps the NUL; built from a plain C string the text would be empty and
  // give the end-of-input message instead.
  EXPECT_EQ(checkJsonSyntax(std::string("\0", 1)),
            Error("invalid character '\\x00' looking for beginning of value"));
  // Covers bare top-level values, and whitespace on both sides of a document.
  for (const char* valid : {"{}", " {\"a\": [1, -0.5e+3, true, false, null, \"\\u00e9\\n\"]}\r\n", "0", "\"\""})
    EXPECT_EQ(checkJsonSyntax(valid), Error::none()) << valid;
}
