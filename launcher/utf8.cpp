/*
 * Decodes UTF-8 one character at a time and builds quoted, escaped text on top of that. quoteText
 * walks the string with decodeRune, which gives a length to advance by, or 0 for an invalid byte.
 * Valid characters are then copied, or escaped if printable rejects them.
 */
#include "utf8.h"

#include "hex.h"

namespace {

// Characters without a visible glyph of their own: controls, spaces other
// than the ASCII space, format characters, separators, private use.
bool printable(uint32_t rune) {
  if (rune < 0x20 || (rune >= 0x7f && rune <= 0xa0) || rune == 0xad) return false;
  if (rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200f) || (rune >= 0x2028 && rune <= 0x202f))
    return false;
  if ((rune >= 0x205f && rune <= 0x206f) || rune == 0x3000 || rune == 0xfeff) return false;
  if ((rune >= 0xe000 && rune <= 0xf8ff) || (rune >= 0xfff9 && rune <= 0xfffb)) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((rune & 0xfffe) == 0xfffe) return false;
  return true;
}

}  // namespace

size_t decodeRune(const std::string& s, size_t i, uint32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length;
  uint32_t minimum;
  if (c < 0x80) return rune = c, 1;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) length = 2, rune = c & 0x1f, minimum = 0x80;
  else if (c >= 0xe0 && c <= 0xef) length = 3, rune = c & 0x0f, minimum = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) length = 4, rune = c & 0x07, minimum = 0x10000;
  else return 0;
  // Must come before the loop, which reads s[i + k] unchecked.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a6 goes from 0x2 to 0x80 to 0x2026.
    rune = (rune << 6) | (next & 0x3f);
  }
  // On failure rune may already hold a partial value, so callers must test the length first.
  if (rune < minimum || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

std::string quoteText(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune;
    size_t length = decodeRune(text, i, rune);
    if (length == 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      appendHex(out, c, 2);
      // Advances by a single byte, so decoding resumes at the very next one and each invalid byte
      // gets its own escape.
      ++i;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (printable(rune)) {
      out.append(text, i, length);
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            out += "\\x";
            appendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, rune, 4);
          } else {
            out += "\\U";
            appendHex(out, rune, 8);
          }
      }
    }
    i += length;
  }
  out += "\"";
  return out;
}
