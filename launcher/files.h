// File-system calls with the launcher's error wording: "op path: reason".
#pragma once

#include <sys/types.h>

#include <string>

#include "error.h"

// Creates `path` and any missing parents with `mode` (before the umask); a
// folder that exists is accepted, anything else there is "not a directory".
Error makeFolders(const std::string& path, mode_t mode);

// Creates the single folder `path`; errno of the failure in `code` (0 on success).
Error makeFolder(const std::string& path, mode_t mode, int* code = nullptr);

// Writes `bytes` to `path`: write-only, created with `mode` when missing;
// afterwards the file holds exactly `bytes`, whatever it held before.
Error writeFile(const std::string& path, const std::string& bytes, mode_t mode);

// Reads the whole file at `path`.
Error readFile(const std::string& path, std::string& bytes);

// Opens `path` for appending, created with `mode` when missing; close-on-exec.
Error openAppend(const std::string& path, mode_t mode, int& fd);

// Renames `oldPath` to `newPath`; refused with "file exists" when the target
// is a folder.
Error renamePath(const std::string& oldPath, const std::string& newPath);

// The errno of a status query that follows symbolic links; 0 when it succeeds.
int statError(const std::string& path);

// Whether `path` names a folder, following symbolic links.
bool isFolder(const std::string& path);
