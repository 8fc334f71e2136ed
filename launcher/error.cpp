#include "error.h"

#include <cctype>
#include <cstring>

std::string systemReason(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not live in `buffer`.
  std::string reason = strerror_r(code, buffer, sizeof buffer);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error pathError(const std::string& op, const std::string& path, int code) {
  return op + " " + path + ": " + systemReason(code);
}

Error linkError(const std::string& op, const std::string& oldPath,
                const std::string& newPath, int code) {
  return op + " " + oldPath + " " + newPath + ": " + systemReason(code);
}
