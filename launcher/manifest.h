// The runtime manifest: platform key -> where to fetch the runtime archive.
#pragma once

#include <map>
#include <string>

#include "error.h"

struct Runtime {
  std::string URL;
  std::string SHA256;
};

// Decodes a manifest: a JSON object of entries whose members "url" and
// "sha256" are matched without regard to letter case; others are ignored.
Error decodeManifest(const std::string& text, std::map<std::string, Runtime>& runtimes);
