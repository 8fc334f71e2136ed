/*
 * Builds the text of failures, with errno codes turned into words by one shared helper, and prints
 * errors for tests.
 */
#include "error.h"

#include <cctype>
#include <cstring>
#include <ostream>

const std::string& Error::text() const {
  // Static because a reference is returned and must outlive the call.
  static const std::string empty;
  return text_ ? *text_ : empty;
}

Error Error::withDetail(std::string detail) && {
  detail_ = std::move(detail);
  // `*this` is an lvalue even here; without the move the strings would be copied.
  return std::move(*this);
}

void PrintTo(const Error& error, std::ostream* out) {
  if (!error) {
    *out << "no error";
    return;
  }
  *out << "Error(\"" << error.text() << "\")";
  if (!error.detail().empty()) *out << " with detail \"" << error.detail() << "\"";
}

std::string systemReason(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not live in `buffer`.
  std::string reason = strerror_r(code, buffer, sizeof buffer);
  // The cast matters: tolower is undefined for negative char values. Only the first letter
  // changes, as in "Permission denied" to "permission denied".
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error pathError(const std::string& op, const std::string& path, int code) {
  return Error(op + " " + path + ": " + systemReason(code));
}

Error linkError(const std::string& op, const std::string& oldPath,
                const std::string& newPath, int code) {
  return Error(op + " " + oldPath + " " + newPath + ": " + systemReason(code));
}
