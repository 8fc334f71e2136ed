// The verified runtime download: one HTTPS GET streamed into a file while its
// SHA-256 is computed, accepted only when that digest is the expected one.
#pragma once

#include <string>

#include "error.h"

// Fetches `url` into the file `destination` (created 0666 before the umask,
// truncated when present) and compares the body's SHA-256, as 64 lower-case
// hex characters, byte for byte with `expected`. The file is left in place
// whatever the outcome.
Error download(const std::string& url, const std::string& destination, const std::string& expected);

// The proxy address for a request to `url` from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (upper case first, then lower case); empty for a direct connection.
// Requests to localhost and loopback addresses never use a proxy.
std::string proxyFor(const std::string& url);
