#include "status.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

struct SetupStatus {
  std::mutex lock;
  std::string message;
  bool done = false;  // never set: every document says "done":false
};

SetupStatus& setupStatus() {
  static SetupStatus status;
  return status;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t validSequence(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length;
  uint32_t rune, minimum;
  if (c < 0x80) return 1;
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

}  // namespace

void writeStdout(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void update(const std::string& message) {
  {
    std::lock_guard<std::mutex> hold(setupStatus().lock);
    setupStatus().message = message;
  }
  writeStdout(message + "\n");
}

std::string jsonString(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = validSequence(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (length == 3 && c == 0xe2 && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out += "\"";
  return out;
}

std::string statusDocument() {
  std::lock_guard<std::mutex> hold(setupStatus().lock);
  return std::string("{\"done\":") + (setupStatus().done ? "true" : "false") +
         ",\"message\":" + jsonString(setupStatus().message) + "}\n";
}
