// One error value, returned by every launcher function that can fail.
#pragma once

#include <optional>
#include <string>

// No value means success; a value is the error's text, which travels
// unchanged to main and is reported there.
using Error = std::optional<std::string>;

// The system's reason for errno `code`, in lower case ("permission denied").
std::string systemReason(int code);

// "op path: reason", the wording of a failed file-system call.
Error pathError(const std::string& op, const std::string& path, int code);

// "op old new: reason", for calls that take two paths (rename, link, symlink).
Error linkError(const std::string& op, const std::string& oldPath,
                const std::string& newPath, int code);
