/*
 * Builds a small tree of programs and folders under /tmp and checks which candidate findProgram
 * picks. The working folder is changed for the middle part, because empty and relative entries
 * depend on it.
 */
#include "search_path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

void writeProgram(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  // Sets the exact mode, which the umask would otherwise have a say in.
  chmod(path.c_str(), mode);
}

TEST(FindProgram, TheFirstMatchWinsAndAMatchThroughTheCurrentFolderIsRefused) {
  char scratch[] = "/tmp/search-path-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string base = scratch;
  // mkdir makes one level at a time, so "/work" comes before "/work/rel".
  for (const char* folder : {"/first", "/second", "/work", "/work/rel", "/plain"})
    ASSERT_EQ(mkdir((base + folder).c_str(), 0755), 0);
  writeProgram(base + "/second/tool", 0755);
  writeProgram(base + "/plain/tool", 0644);       // not executable: passed over
  ASSERT_EQ(mkdir((base + "/first/tool").c_str(), 0755), 0);  // a folder: passed over
  writeProgram(base + "/work/tool", 0755);        // planted in the working folder
  writeProgram(base + "/work/rel/tool", 0755);

  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // From here an empty entry and "." lead to work/tool, and "rel" leads to work/rel/tool.
  ASSERT_EQ(chdir((base + "/work").c_str()), 0);
  const std::string first = base + "/first", second = base + "/second", plain = base + "/plain";
  struct Case {
    std::string searchPath, expected;
  } cases[] = {
      {first + ":" + plain + ":" + second, second + "/tool"},
      {second + "/", second + "//tool"},
      {":" + second, ""},                    // empty entry: the working folder matches first
      {first + "::" + second, ""},
      {second + ":", second + "/tool"},      // the absolute match comes first
      {".:" + second, ""},
      {"rel:" + second, ""},
      {plain, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findProgram("tool", c.searchPath), c.expected) << c.searchPath;
  EXPECT_EQ(findProgram(second + "/tool", ""), second + "/tool");  // a path is used as it is
  // The refusal of relative matches applies to search path entries, not to a name that itself
  // holds a slash.
  EXPECT_EQ(findProgram("./tool", first), "./tool");
  EXPECT_EQ(findProgram("missing", second), "");
  // Goes back before the tree is removed, so the process is not left in a deleted working folder.
  ASSERT_EQ(chdir(previous), 0);
  std::string cleanup = "rm -rf " + base;
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
