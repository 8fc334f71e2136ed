// UTF-8 decoding shared by the option parser's quoting and the status
// document's escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes the UTF-8 sequence at byte `i` of `s` into `rune`; returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
size_t decodeRune(const std::string& s, size_t i, uint32_t& rune);
