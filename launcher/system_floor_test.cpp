/*
 * Checks the comparison on fixed versions, the error text at the packages' floor, and the C
 * library of the machine running the test.
 */
#include "system_floor.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SystemFloor, VersionsCompareByTheirNumbers) {
  // Covers both directions of unequal length: "2" is read as 2.0 and is older than 2.28, while
  // "2.28.0" equals it. The long row of nines exceeds the nine digits allowed for a part, so it is
  // no version and not older.
  struct Case {
    const char* version;
    const char* floor;
    bool older;
  } cases[] = {
      {"2.27", "2.28", true},
      {"2.28", "2.28", false},
      {"2.31", "2.28", false},
      {"2.9", "2.28", true},        // numbers, not text: 9 < 28
      {"2.100", "2.28", false},
      {"2.17", "2.28", true},
      {"3.0", "2.28", false},
      {"1.99", "2.28", true},
      {"2.28.9000", "2.28", false},  // a development snapshot after 2.28
      {"2.27.9000", "2.28", true},
      {"2", "2.28", true},
      {"2.28.0", "2.28", false},
      {"2.28", "2.28.1", true},
      // Text that is no version does not stop the setup: pip then decides.
      {"", "2.28", false},
      {"unknown", "2.28", false},
      {"2.x", "2.28", false},
      {"2..28", "2.28", false},
      {"2.28 stable", "2.28", false},
      {"99999999999999999999.1", "2.28", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(olderVersion(c.version, c.floor), c.older) << c.version << " against " << c.floor;
}

TEST(SystemFloor, ASystemBelowThePackagesFloorIsToldInOneSentence) {
  // Compares the whole sentence, so a change of the floor or of the named systems has to be made
  // here too.
  EXPECT_EQ(checkPackagesFloor("2.27").text(),
            "this system's C library is glibc 2.27, and the speech engine needs glibc 2.28 or newer "
            "(Debian 10, Ubuntu 20.04, Fedora 29, RHEL 8 or later)");
  EXPECT_TRUE(checkPackagesFloor("2.17").failed());
  // The floor itself is accepted; 2.27 is the nearest minor version refused.
  EXPECT_FALSE(checkPackagesFloor("2.28").failed());
  EXPECT_FALSE(checkPackagesFloor("2.36").failed());
}

TEST(SystemFloor, TheRunningLibraryReportsAVersion) {
  const std::string version = runningGlibcVersion();
  // The build and test machines are newer than the launcher's own floor.
  EXPECT_FALSE(olderVersion(version, "2.17")) << version;
  // Shows that the text was parsed at all: unreadable text is never older, so the check against
  // 2.17 alone would pass for it.
  EXPECT_TRUE(olderVersion(version, "99.0")) << version;
}

}  // namespace
