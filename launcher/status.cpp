/*
 * Keeps the latest setup message behind a mutex and renders it as JSON. update stores a message
 * and echoes it to standard output; statusDocument reads it back under the same lock, so it can be
 * called from another thread.
 */
#include "status.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "hex.h"
#include "posix.h"
#include "utf8.h"

namespace {

struct SetupStatus {
  std::mutex lock;
  std::string message;
  bool done = false;  // never set: every document says "done":false
};

// Built on first use, which C++ makes safe even when two threads arrive together.
SetupStatus& setupStatus() {
  static SetupStatus status;
  return status;
}

}  // namespace

void writeStdout(const std::string& text) {
  // A closed terminal must not stop the launcher: the failure is dropped.
  static_cast<void>(writeAll(STDOUT_FILENO, text.data(), text.size()));
}

void update(const std::string& message) {
  {
    // The lock is released before the message is printed, so a slow terminal cannot hold up
    // statusDocument.
    std::lock_guard<std::mutex> hold(setupStatus().lock);
    setupStatus().message = message;
  }
  writeStdout(message + "\n");
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t rune;
    size_t length = decodeRune(text, i, rune);
    // A length of 0 marks a byte that starts no valid sequence. Just that byte is skipped, so
    // decoding resumes at the very next one.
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
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (length == 3 && c == 0xe2 && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end a line in older JavaScript, so they are escaped although JSON allows
      // them.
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
