#include "utf8.h"

size_t decodeRune(const std::string& s, size_t i, uint32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length;
  uint32_t minimum;
  if (c < 0x80) return rune = c, 1;
  if (c >= 0xc2 && c <= 0xdf) length = 2, rune = c & 0x1f, minimum = 0x80;
  else if (c >= 0xe0 && c <= 0xef) length = 3, rune = c & 0x0f, minimum = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) length = 4, rune = c & 0x07, minimum = 0x10000;
  else return 0;
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (next & 0x3f);
  }
  if (rune < minimum || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}
