#include "extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_testing.h"

TEST(Inside, ContainmentOnTextAlone) {
  const struct {
    const char* root;
    const char* name;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/stage", "python/bin/python3", "/stage/python/bin/python3"},
      {"/stage", "/python/bin/tool", "/stage/python/bin/tool"},
      {"/stage", "..foo", "/stage/..foo"},
      {"/stage", ".", "/stage"},
      {"/stage", "./", "/stage"},
      {"/stage", "", "/stage"},
      {"/stage", "a/../b//c/.", "/stage/b/c"},
      {"/stage", "python/../../x", nullptr},
      {"/stage", "..", nullptr},
      {"/stage", "../stage/x", "/stage/x"},  // text alone: it comes back in
      {"/stage", "/../x", nullptr},
      {"/stage", "a/../../../..", nullptr},
      {"stage", "x/y", "stage/x/y"},
      {"stage/", "../stage2", nullptr},
      {".", "x", "x"},
      {".", "../x", nullptr},
      {"/", "../etc", "/etc"},
  };
  for (const auto& c : cases) {
    std::string path = "unchanged";
    Error err = inside(c.root, c.name, path);
    if (c.path == nullptr) {
      EXPECT_EQ(err, "unsafe archive path") << c.root << " " << c.name;
      EXPECT_EQ(path, "unchanged");
    } else {
      EXPECT_EQ(err, std::nullopt) << c.root << " " << c.name;
      EXPECT_EQ(path, c.path) << c.root << " " << c.name;
    }
  }
}

// Links that are each harmless by the text rule but climb out together: the
// file written through them must not appear outside the destination.
TEST(Extract, SymlinkChainsNeverReachOutside) {
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"link to the folder, then a parent link inside it",
       tarEntry("a", '2', "", ".") + tarEntry("a/b", '2', "", "..") + tarEntry("b/escaped", '0', "x")},
      {"link through a link's parent",
       tarEntry("a", '2', "", ".") + tarEntry("c", '2', "", "a/..") + tarEntry("c/escaped", '0', "x")},
      {"folder made through the chain",
       tarEntry("a", '2', "", ".") + tarEntry("a/b", '2', "", "..") + tarEntry("b/escaped/", '5')},
      {"hard link through the chain",
       tarEntry("a", '2', "", ".") + tarEntry("a/b", '2', "", "..") + tarEntry("h", '1', "", "b/secret")},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const std::string destination = scratch.path + "/box/stage";
    ASSERT_EQ(mkdir((scratch.path + "/box").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    writeFile(scratch.path + "/box/secret", "secret");
    const std::string archive = scratch.path + "/runtime.tar.gz";
    writeFile(archive, gzipBytes(c.archive + tarEnd()));
    Error err = extract(archive, destination);
    EXPECT_EQ(err, "unsafe archive path") << c.what;
    struct stat st;
    EXPECT_NE(lstat((scratch.path + "/box/escaped").c_str(), &st), 0) << c.what;
    EXPECT_NE(lstat((destination + "/h").c_str(), &st), 0) << c.what;
  }
}

TEST(Extract, HardLinkToSymlinkIsJudgedWhereItLands) {
  ScratchFolder scratch;
  const std::string archive = scratch.path + "/runtime.tar.gz";
  // python/lib/up points at the destination itself; the same link at the top
  // would point one level above it.
  writeFile(archive, gzipBytes(tarEntry("python/lib/up", '2', "", "../..") +
                               tarEntry("up", '1', "", "python/lib/up") + tarEnd()));
  EXPECT_EQ(extract(archive, scratch.path), "unsafe archive path");
  struct stat st;
  EXPECT_EQ(lstat((scratch.path + "/python/lib/up").c_str(), &st), 0);
  EXPECT_NE(lstat((scratch.path + "/up").c_str(), &st), 0);
}
