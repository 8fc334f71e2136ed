/*
 * Checks the search for trusted roots against a scratch folder instead of the system's own places.
 * The test lays out bundles and folders that should be passed over or chosen, then runs a table of
 * variable values and place lists through findTrustedRoots. The bundle and the folder are searched
 * independently, so the cases mix given and found values.
 */
#include "trust.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kNone =
    "no trusted certificate authorities found on this system; set SSL_CERT_FILE to a file of "
    "them (PEM) or SSL_CERT_DIR to a folder of them";

TEST(TrustedRoots, VariablesFirstThenTheFirstPlaceThatHoldsRoots) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char scratch[] = "/tmp/trust-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string base = scratch;
  const std::string empty = base + "/empty.pem", bundle = base + "/bundle.pem",
                    other = base + "/other.pem", unhashed = base + "/unhashed",
                    hashed = base + "/hashed";
  // A bundle of size zero is passed over, even though it exists and is readable.
  std::ofstream(empty).close();
  std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(other) << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(mkdir(unhashed.c_str(), 0755), 0);
  // A certificate file under an ordinary name does not qualify its folder; the lookup goes by hash
  // names.
  std::ofstream(unhashed + "/ca.pem") << "x";
  ASSERT_EQ(mkdir(hashed.c_str(), 0755), 0);
  // Eight hex digits, a dot and a number make the folder count. Only the name is examined, so any
  // content will do.
  std::ofstream(hashed + "/5d3f3a1c.0") << "x";

  // Order matters: the first two fail, bundle is taken, and other shows that the search stops
  // there.
  const std::vector<std::string> bundles = {base + "/missing.pem", empty, bundle, other};
  const std::vector<std::string> folders = {base + "/missing", unhashed, hashed};
  struct Case {
    const char* file;
    const char* dir;
    std::vector<std::string> bundles, folders;
    std::string expectFile, expectFolder;
  } cases[] = {
      {nullptr, nullptr, bundles, folders, bundle, hashed},
      {"", "", bundles, {}, bundle, ""},                      // set but empty counts as not set
      {nullptr, nullptr, {}, folders, "", hashed},
      {"/given/ca.pem", nullptr, bundles, folders, "/given/ca.pem", hashed},  // kept even if missing
      {nullptr, "/a:/b", bundles, folders, bundle, "/a:/b"},
      {"/given/ca.pem", "/given", {}, {}, "/given/ca.pem", "/given"},
  };
  for (const Case& c : cases) {
    TrustedRoots roots;
    // An Error is true when it holds a failure, so false means that roots were found.
    EXPECT_FALSE(findTrustedRoots(c.file, c.dir, c.bundles, c.folders, roots));
    EXPECT_EQ(roots.file, c.expectFile);
    EXPECT_EQ(roots.folder, c.expectFolder);
  }
  TrustedRoots roots;
  EXPECT_EQ(findTrustedRoots(nullptr, nullptr, {base + "/missing.pem", empty}, {unhashed}, roots).text(),
            kNone);
  std::string cleanup = "rm -rf " + base;
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
