/*
 * Runs chooseRoot against a made-up environment and a scratch folder, so the caller's own settings
 * play no part. The Root fixture makes a fresh folder for each test, and choose() uses it as the
 * configuration folder.
 */
#include "root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

namespace {

// The returned function holds its own copy of the map, so it may outlive the argument. A missing
// name gives empty text, which chooseRoot treats as unset.
Getenv fakeEnvironment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/root-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Gives the owner full access again, without which rm could not empty a folder whose mode had
    // been narrowed.
    chmod(dir.c_str(), 0700);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string choose() {
    std::string root;
    Error error = chooseRoot("", fakeEnvironment({{"XDG_CONFIG_HOME", dir}}), root);
    EXPECT_EQ(error, Error::none());
    return root;
  }
  std::string dir;
};

TEST_F(Root, ConfigurationFolder) {
  std::string root;
  // The option is looked at first, so the relative XDG_CONFIG_HOME is not even reported as an
  // error.
  EXPECT_EQ(chooseRoot("rel/x", fakeEnvironment({{"XDG_CONFIG_HOME", "relative"}}), root),
            Error::none());
  EXPECT_EQ(root, "rel/x");
  EXPECT_EQ(chooseRoot("", fakeEnvironment({{"XDG_CONFIG_HOME", "relative"}}), root),
            Error("path in $XDG_CONFIG_HOME is relative"));
  EXPECT_EQ(chooseRoot("", fakeEnvironment({}), root),
            Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  // The slash after h and the one before .config make a double slash, which joinPath removes.
  EXPECT_EQ(chooseRoot("", fakeEnvironment({{"HOME", "/nonexistent/h/"}}), root), Error::none());
  EXPECT_EQ(root, "/nonexistent/h/.config/Quorvane Transcriber Native");
  // XDG_CONFIG_HOME wins over HOME.
  EXPECT_EQ(chooseRoot("", fakeEnvironment({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x//y/"}}), root),
            Error::none());
  EXPECT_EQ(root, "/x/y/Quorvane Transcriber Native");
}

// Walks one configuration folder through its possible states. Each step undoes what would disturb
// the next, so the order of the steps matters.
TEST_F(Root, FormerFolder) {
  const std::string current = dir + "/Quorvane Transcriber Native";
  const std::string former = dir + "/Ostrelle Transcriber Native";
  EXPECT_EQ(choose(), current);  // neither exists

  ASSERT_EQ(mkdir(former.c_str(), 0700), 0);
  EXPECT_EQ(choose(), former);  // only the former one

  ASSERT_EQ(mkdir(current.c_str(), 0700), 0);
  EXPECT_EQ(choose(), current);  // both: the current one wins
  // The current folder has to go first, as it would win in the cases below whatever the former
  // name is.
  ASSERT_EQ(rmdir(current.c_str()), 0);

  ASSERT_EQ(rmdir(former.c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/target").c_str(), 0700), 0);
  ASSERT_EQ(symlink("target", former.c_str()), 0);
  EXPECT_EQ(choose(), former);  // a link to a folder counts as a folder

  ASSERT_EQ(unlink(former.c_str()), 0);
  ASSERT_EQ(symlink("missing", former.c_str()), 0);
  EXPECT_EQ(choose(), current);  // a dangling link does not
  ASSERT_EQ(unlink(former.c_str()), 0);

  FILE* file = fopen(former.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_EQ(choose(), current);  // a plain file does not

  ASSERT_EQ(unlink(former.c_str()), 0);
  ASSERT_EQ(mkdir(former.c_str(), 0700), 0);
  // stat follows the link and fails with ENOENT, the same result as for a name that is not there.
  ASSERT_EQ(symlink("nowhere", current.c_str()), 0);
  EXPECT_EQ(choose(), former);  // a dangling link at the candidate counts as missing
}

}  // namespace
