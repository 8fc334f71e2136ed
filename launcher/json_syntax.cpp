/*
 * Checks that a text is exactly one JSON value and reports the first place where it is not, by the
 * offending character and its context; nothing is decoded or stored. One position moves forward
 * through the text: `value` picks a method by the first byte, and objects and arrays call back
 * into it for what they hold. A method that succeeds leaves the position just behind its part; an
 * error is passed up at once through the callers and ends the check.
 */
#include "json_syntax.h"

#include <vector>

#include "utf8.h"

namespace {

// How a byte is named in a message: in single quotes, escaped like a
// quoted string; the byte is read as the character of the same number.
std::string quoteChar(unsigned char c) {
  // quoteText escapes for double quotes, so the two quote characters need the opposite treatment
  // here: the single one is escaped, the double one is not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string character;
  if (c < 0x80) {
    character.push_back(static_cast<char>(c));
  } else {
    // Two bytes of UTF-8 for U+0080 to U+00FF: 0xe9 becomes 0xc3 0xa9.
    character.push_back(static_cast<char>(0xc0 | (c >> 6)));
    character.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  // The quoted form with its double quotes swapped for single ones.
  std::string quoted = quoteText(character);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

class Scanner {
 public:
  explicit Scanner(const std::string& text) : text_(text) {}

  Error check() {
    skipSpace();
    if (Error error = value()) return error;
    skipSpace();
    if (pos_ < text_.size()) return invalid("after top-level value");
    return Error::none();
  }

 private:
  enum Container { Object, Array };

  bool atEnd() const { return pos_ >= text_.size(); }
  // Needs a check of atEnd() first. The cast keeps bytes from 0x80 up positive for the comparisons
  // and for isxdigit.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  Error invalid(const std::string& context) const {
    return Error("invalid character " + quoteChar(peek()) + " " + context);
  }
  Error end() const { return Error("unexpected end of JSON input"); }
  // The input ends inside a token: reported as if a blank followed.
  Error endIn(const std::string& context) const { return Error("invalid character ' ' " + context); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) ++pos_;
  }

  Error value() {
    if (atEnd()) return end();
    unsigned char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid("looking for beginning of value");
  }

  Error object() {
    ++pos_;
    skipSpace();
    if (atEnd()) return end();
    if (peek() == '}') return ++pos_, Error::none();
    for (;;) {
      if (atEnd()) return end();
      // After a comma a key has to follow, so {"a":1,} fails here at the closing brace. Keys are
      // not remembered, so duplicates pass.
      if (peek() != '"') return invalid("looking for beginning of object key string");
      if (Error error = string()) return error;
      skipSpace();
      if (atEnd()) return end();
      if (peek() != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      if (Error error = value()) return error;
      skipSpace();
      if (atEnd()) return end();
      if (peek() == '}') return ++pos_, Error::none();
      if (peek() != ',') return invalid("after object key:value pair");
      ++pos_;
      skipSpace();
    }
  }

  Error array() {
    ++pos_;
    skipSpace();
    if (atEnd()) return end();
    if (peek() == ']') return ++pos_, Error::none();
    for (;;) {
      // After a comma another value has to follow: in [1,] this call meets the bracket and reports
      // it.
      if (Error error = value()) return error;
      skipSpace();
      if (atEnd()) return end();
      if (peek() == ']') return ++pos_, Error::none();
      if (peek() != ',') return invalid("after array element");
      ++pos_;
      skipSpace();
    }
  }

  Error string() {
    ++pos_;
    for (;;) {
      if (atEnd()) return end();
      unsigned char c = peek();
      if (c == '"') return ++pos_, Error::none();
      // Raw control characters below 0x20 are refused; 0x7f and bytes from 0x80 up pass, without a
      // check that they form UTF-8.
      if (c < 0x20) return invalid("in string literal");
      ++pos_;
      if (c != '\\') continue;
      if (atEnd()) return endIn("in string escape code");
      c = peek();
      if (c == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i) {
          if (atEnd()) return endIn("in \\u hexadecimal character escape");
          if (!isxdigit(peek())) return invalid("in \\u hexadecimal character escape");
          ++pos_;
        }
      } else if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' ||
                 c == '/' || c == '"') {
        ++pos_;
      } else {
        return invalid("in string escape code");
      }
    }
  }

  bool digit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

  Error number() {
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return endIn("in numeric literal");
      if (!digit()) return invalid("in numeric literal");
    }
    if (peek() == '0') {
      // A leading zero stands alone: for 01 the number ends after the 0, and the caller reports
      // the 1.
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd()) return endIn("after decimal point in numeric literal");
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd()) return endIn("in exponent of numeric literal");
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return Error::none();
  }

  // The caller has matched the first letter, so comparing starts at the second. For trux the x is
  // reported with 'e' expected, for tru a blank is. A letter behind the whole word is left to the
  // caller.
  Error literal(const std::string& word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i) {
      std::string context = "in literal " + word + " (expecting " +
                            quoteChar(static_cast<unsigned char>(word[i])) + ")";
      if (atEnd()) return endIn(context);
      if (peek() != static_cast<unsigned char>(word[i])) return invalid(context.c_str());
      ++pos_;
    }
    return Error::none();
  }

  // Borrowed, so the text has to outlive the scanner.
  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

Error checkJsonSyntax(const std::string& text) { return Scanner(text).check(); }
