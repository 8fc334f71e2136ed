// Unpacking of the runtime archive (gzip-compressed tar) under a destination
// folder, refusing every entry that would land outside it.
#pragma once

#include <string>

#include "error.h"

// Extracts regular files, folders, hard links and symbolic links of the
// archive at `archive` under the folder `destination`, in one forward pass.
// Stops at the first unsafe entry or error; nothing is undone.
Error extract(const std::string& archive, const std::string& destination);

// The containment rule, on path text alone: sets `path` to `root` joined with
// `name` and cleaned, or returns "unsafe archive path" when that lies outside
// `root`. A leading "/" in `name` is placed below `root` like any other name.
Error inside(const std::string& root, const std::string& name, std::string& path);
