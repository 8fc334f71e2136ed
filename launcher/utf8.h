// UTF-8 text: decoding, and quoting in the wording of the option parser's
// and the HTTP client's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes the UTF-8 sequence at byte `i` of `s` into `rune`; returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
size_t decodeRune(const std::string& s, size_t i, uint32_t& rune);

// `text` in double quotes, escaped so that it reads as one printable token
// (Go's %q): invalid bytes as \xNN, unprintable characters as \uNNNN.
std::string quoteText(const std::string& text);
