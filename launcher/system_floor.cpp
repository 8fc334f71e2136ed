/*
 * Compares dotted versions as lists of numbers and turns a C library that is too old into an error
 * text. Text that does not parse counts as not older, so checkPackagesFloor lets it pass.
 */
#include "system_floor.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

// The numbers of a dotted version, or nothing for other text.
std::optional<std::vector<uint32_t>> versionParts(const std::string& text) {
  std::vector<uint32_t> parts;
  size_t pos = 0;
  for (;;) {
    const size_t start = pos;
    uint64_t number = 0;
    // At most nine digits are read for a part, so the largest, 999999999, fits in 32 bits.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9)
      number = number * 10 + static_cast<uint64_t>(text[pos++] - '0');
    // Refuses an empty part, as in "2..28" or after a final dot, and a part with a tenth digit.
    if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return std::nullopt;
    parts.push_back(static_cast<uint32_t>(number));
    if (pos == text.size()) return parts;
    if (text[pos] != '.') return std::nullopt;
    pos++;
  }
}

}  // namespace

bool olderVersion(const std::string& version, const std::string& floor) {
  const auto have = versionParts(version), need = versionParts(floor);
  if (!have || !need) return false;
  for (size_t i = 0; i < std::max(have->size(), need->size()); i++) {
    const uint32_t a = i < have->size() ? (*have)[i] : 0, b = i < need->size() ? (*need)[i] : 0;
    // The first difference decides: "2.9" against "2.28" ties on 2, then 9 < 28 makes it older.
    if (a != b) return a < b;
  }
  return false;
}

// gnu_get_libc_version has been in glibc since 2.1, well inside the
// launcher's own floor of 2.17.
std::string runningGlibcVersion() { return gnu_get_libc_version(); }

Error checkPackagesFloor(const std::string& version) {
  if (!olderVersion(version, packagesGlibcFloor)) return Error::none();
  return Error("this system's C library is glibc " + version + ", and the speech engine needs glibc " +
               packagesGlibcFloor + " or newer (Debian 10, Ubuntu 20.04, Fedora 29, RHEL 8 or later)");
}
