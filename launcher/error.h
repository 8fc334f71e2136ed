// One error value, returned by every launcher function that can fail.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

// Either no error, `Error::none()`, or a failure, `Error("its text")`. The
// text travels unchanged to main, which reports it. A failure may also carry
// a detail for the terminal that the user's sentence leaves out (which
// digests differed, say); it never becomes part of the text.
//
// Dropping an Error makes the build fail; a call whose failure really does
// not matter says so with `.ignore()`.
class [[nodiscard]] Error {
 public:
  static Error none() { return Error(); }
  explicit Error(std::string text) : text_(std::move(text)) {}

  bool failed() const { return text_.has_value(); }
  // `if (Error error = step()) return error;` reads "if the step failed".
  explicit operator bool() const { return failed(); }

  // The failure's text; empty for no error.
  const std::string& text() const;

  const std::string& detail() const { return detail_; }
  Error withDetail(std::string detail) &&;

  // Drops this error on purpose: the caller goes on whatever the outcome.
  void ignore() const {}

  friend bool operator==(const Error&, const Error&) = default;
  // Shows the error in test failure messages.
  friend void PrintTo(const Error& error, std::ostream* out);

 private:
  Error() = default;

  std::optional<std::string> text_;
  std::string detail_;
};

// The system's reason for errno `code`, in lower case ("permission denied").
std::string systemReason(int code);

// "op path: reason", the wording of a failed file-system call.
Error pathError(const std::string& op, const std::string& path, int code);

// "op old new: reason", for calls that take two paths (rename, link, symlink).
Error linkError(const std::string& op, const std::string& oldPath,
                const std::string& newPath, int code);
