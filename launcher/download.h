// Verified download of the runtime archive.
#pragma once

#include <string>

#include "error.h"

// Fetches `url` into the file `destination`; on no error the file is complete
// and its SHA-256 equals `expected` (64 hexadecimal characters).
Error download(const std::string& url, const std::string& destination, const std::string& expected);
