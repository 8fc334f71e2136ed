// Lower-case hexadecimal digits, for digests, page paths and escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The digit for the low four bits of `value`.
inline char hexDigit(unsigned value) { return "0123456789abcdef"[value & 15]; }

// Appends the `digits` lowest hexadecimal digits of `value` to `out`, most
// significant first (zeros included).
inline void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hexDigit(value >> shift));
}

// Each byte as two digits.
inline std::string hexBytes(const unsigned char* bytes, size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; i++) appendHex(out, bytes[i], 2);
  return out;
}
