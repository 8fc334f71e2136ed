/*
 * Runs the file helpers against a real temporary folder and compares the complete error text, so a
 * change of wording fails here too. The fixture gives each test its own folder and a known umask,
 * which is process-wide and therefore put back afterwards.
 */
#include "files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/files-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    // Keeps the permission bits and drops the file type, so 0100600 becomes 0600.
    return info.st_mode & 07777;
  }
  std::string dir;
  mode_t oldMask;
};

TEST_F(Files, MakeFoldersCreatesParentsAndAcceptsFolders) {
  std::string path = dir + "/a/b/c";
  EXPECT_EQ(makeFolders(path, 0700), Error::none());
  EXPECT_EQ(modeOf(dir + "/a"), 0700u);
  EXPECT_EQ(modeOf(path), 0700u);
  EXPECT_EQ(makeFolders(path, 0700), Error::none());
  EXPECT_EQ(makeFolders(dir + "/a/b/./", 0700), Error::none());
}

// For "f/sub" the helper first goes up to the parent, finds a file there, and so names "f" in the
// error.
TEST_F(Files, MakeFoldersRefusesFilesInTheWay) {
  ASSERT_EQ(writeFile(dir + "/f", "x", 0600), Error::none());
  EXPECT_EQ(makeFolders(dir + "/f", 0700), Error("mkdir " + dir + "/f: not a directory"));
  EXPECT_EQ(makeFolders(dir + "/f/sub", 0700), Error("mkdir " + dir + "/f: not a directory"));
}

TEST_F(Files, WriteFileModeUnderUmaskAndTruncates) {
  umask(077);
  std::string path = dir + "/w";
  ASSERT_EQ(writeFile(path, "long content", 0666), Error::none());
  EXPECT_EQ(modeOf(path), 0600u);
  // Two bytes over twelve: without the cut to length the file would read "abng content".
  ASSERT_EQ(writeFile(path, "ab", 0600), Error::none());
  std::string bytes;
  ASSERT_EQ(readFile(path, bytes), Error::none());
  EXPECT_EQ(bytes, "ab");
  EXPECT_EQ(readFile(dir + "/missing", bytes), Error("open " + dir + "/missing: no such file or directory"));
  EXPECT_EQ(writeFile(path + "/x", "", 0600), Error("open " + path + "/x: not a directory"));
}

TEST_F(Files, RenameRefusesAFolderTarget) {
  ASSERT_EQ(makeFolders(dir + "/a", 0700), Error::none());
  ASSERT_EQ(makeFolders(dir + "/b", 0700), Error::none());
  // The target is an empty folder, which rename(2) alone would replace.
  EXPECT_EQ(renamePath(dir + "/a", dir + "/b"), Error("rename " + dir + "/a " + dir + "/b: file exists"));
  EXPECT_EQ(renamePath(dir + "/none", dir + "/b"),
            Error("rename " + dir + "/none " + dir + "/b: no such file or directory"));
  EXPECT_EQ(renamePath(dir + "/a", dir + "/c"), Error::none());
  EXPECT_TRUE(isFolder(dir + "/c"));
  EXPECT_EQ(statError(dir + "/a"), ENOENT);
}

}  // namespace
