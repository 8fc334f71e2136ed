/*
 * Feeds small tar archives, built in memory, to extract() and checks both the returned error and
 * what is left on disk. The first test covers inside(), which judges a name by its text. The later
 * ones cover what text cannot show: links made by earlier entries that change where a later entry
 * lands. Each archive is joined from tarEntry() pieces, closed by tarEnd(), gzipped and written to
 * a scratch folder before extraction.
 */
#include "extract.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_testing.h"

// Elements are settled without looking at the disk: in "a/../b//c/." the "a" is cancelled, the
// empty and "." elements drop out, and "/stage/b/c" remains. The pair "stage/" and "../stage2"
// catches a bare prefix comparison, since "stage2" begins with "stage" but is a sibling. Above "/"
// there is nothing, so "../etc" stays at "/etc".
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
    // The marker text shows that a refused name leaves the output argument untouched.
    std::string path = "unchanged";
    Error err = inside(c.root, c.name, path);
    if (c.path == nullptr) {
      EXPECT_EQ(err, Error("unsafe archive path")) << c.root << " " << c.name;
      EXPECT_EQ(path, "unchanged");
    } else {
      EXPECT_EQ(err, Error::none()) << c.root << " " << c.name;
      EXPECT_EQ(path, c.path) << c.root << " " << c.name;
    }
  }
}

// Links that are each harmless by the text rule but climb out together: the
// file written through them must not appear outside the destination.
TEST(Extract, SymlinkChainsNeverReachOutside) {
  // In the first case "a" is the destination itself, so "a/b" would really be made as "b" at the
  // top, pointing one level up, and "b/escaped" would land in box. By text, "a/b" with ".." merely
  // leads back to the destination.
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
    // One step above the destination is still inside the scratch folder, so a stray file can be
    // looked for there.
    const std::string destination = scratch.path + "/box/stage";
    ASSERT_EQ(mkdir((scratch.path + "/box").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    // Gives the hard link case a real target; otherwise it could fail merely because nothing is
    // there.
    writeFile(scratch.path + "/box/secret", "secret");
    const std::string archive = scratch.path + "/runtime.tar.gz";
    writeFile(archive, gzipBytes(c.archive + tarEnd()));
    Error err = extract(archive, destination);
    EXPECT_EQ(err, Error("unsafe archive path")) << c.what;
    struct stat st;
    // lstat also finds a link whose target is missing, which stat would report as absent.
    EXPECT_NE(lstat((scratch.path + "/box/escaped").c_str(), &st), 0) << c.what;
    EXPECT_NE(lstat((destination + "/h").c_str(), &st), 0) << c.what;
  }
}

// A link's text is judged from the folder that really holds it: earlier links
// can make "a/a" the destination itself, where "../.." leaves it.
TEST(Extract, SymlinkIsJudgedFromTheFolderThatHoldsIt) {
  // In the first case the text puts "a/a/x" two folders deep, so "../../etc/passwd" seems to stay
  // inside. Since "a" leads to ".", the link would really be made as "x" at the top, and its
  // target would lie two levels higher. The last two cases guard against refusing too much.
  const struct {
    const char* what;
    std::string archive;
    const char* landed;  // where the last link would be, below the destination
    bool refused;
  } cases[] = {
      {"a link to the destination, then a link two levels up inside it twice",
       tarEntry("a", '2', "", ".") + tarEntry("a/a/x", '2', "", "../../etc/passwd"), "x", true},
      {"a link to the destination, then a parent link inside it",
       tarEntry("a", '2', "", ".") + tarEntry("a/l", '2', "", ".."), "l", true},
      {"a link through another link's parent",
       tarEntry("d/", '5') + tarEntry("e", '2', "", "d/..") + tarEntry("e/l", '2', "", ".."), "l", true},
      {"a hard link that copies a link into the destination through a link",
       tarEntry("python/lib/up", '2', "", "../..") + tarEntry("a", '2', "", ".") +
           tarEntry("a/a/up", '1', "", "python/lib/up"),
       "up", true},
      {"a link beside its target through a folder link",
       tarEntry("python/lib/libz.so.1", '0', "z") + tarEntry("python/lib64", '2', "", "lib") +
           tarEntry("python/lib64/libz.so", '2', "", "libz.so.1"),
       "python/lib/libz.so", false},
      {"a link to the destination itself",
       tarEntry("python/bin/up", '2', "", "../.."), "python/bin/up", false},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    const std::string destination = scratch.path + "/stage";
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    const std::string archive = scratch.path + "/runtime.tar.gz";
    writeFile(archive, gzipBytes(c.archive + tarEnd()));
    const Error err = extract(archive, destination);
    struct stat st;
    const bool made = lstat((destination + "/" + c.landed).c_str(), &st) == 0;
    if (c.refused) {
      EXPECT_EQ(err, Error("unsafe archive path")) << c.what;
      EXPECT_FALSE(made) << c.what;
    } else {
      EXPECT_EQ(err, Error::none()) << c.what;
      EXPECT_TRUE(made && S_ISLNK(st.st_mode)) << c.what;
    }
  }
}

TEST(Extract, HardLinkToSymlinkIsJudgedWhereItLands) {
  ScratchFolder scratch;
  const std::string archive = scratch.path + "/runtime.tar.gz";
  // python/lib/up points at the destination itself; the same link at the top
  // would point one level above it.
  writeFile(archive, gzipBytes(tarEntry("python/lib/up", '2', "", "../..") +
                               tarEntry("up", '1', "", "python/lib/up") + tarEnd()));
  EXPECT_EQ(extract(archive, scratch.path), Error("unsafe archive path"));
  struct stat st;
  // The entry before the refused one stays on disk: a refusal does not undo earlier entries.
  EXPECT_EQ(lstat((scratch.path + "/python/lib/up").c_str(), &st), 0);
  EXPECT_NE(lstat((scratch.path + "/up").c_str(), &st), 0);
}

// Kernels before openat2 take the element-by-element walk, which refuses
// every symbolic link on the way. A child process without openat2 (seccomp
// answers ENOSYS) unpacks a plain tree, a chain that climbs out and a file
// written through a link.
TEST(Extract, WithoutOpenat2) {
  ScratchFolder scratch;
  const std::string box = scratch.path + "/box";
  const std::string archive = scratch.path + "/runtime.tar.gz";
  // The link libz.so comes before libz.so.1, so a link whose target does not exist yet must be
  // accepted.
  const std::string plain = tarEntry("python/bin/python3", '0', "elf", "", 0755) +
                            tarEntry("python/lib/libz.so", '2', "", "libz.so.1") +
                            tarEntry("python/lib/libz.so.1", '0', "z") +
                            tarEntry("python/bin/hard", '1', "", "python/bin/python3") + tarEnd();
  const std::string chain = tarEntry("a", '2', "", ".") + tarEntry("a/b", '2', "", "..") +
                            tarEntry("b/escaped", '0', "x") + tarEnd();
  const std::string through = tarEntry("real/", '5') + tarEntry("link", '2', "", "real") +
                              tarEntry("link/x", '0', "x") + tarEnd();
  // An installed filter cannot be removed, so it is confined to a child. Test failures recorded
  // there would not reach the parent, hence the result travels as bits in the exit status.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system call number. A match with openat2 jumps 0 ahead, to the ENOSYS answer;
    // another number skips 1, to the allow rule.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process may install a filter only after setting no_new_privs. Exit status
    // 100 cannot be mistaken for failed cases, whose bits add up to at most 1+2+4+8+16 = 31.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(100);
    int failures = 0;
    for (const auto& [bytes, want, bit] :
         {std::tuple{plain, std::string("ok"), 1}, std::tuple{chain, std::string("unsafe archive path"), 2},
          std::tuple{through, std::string("unsafe archive path"), 4}}) {
      // The bit also names the folder, giving box1, box2 and box4, and extract() has to create
      // "stage" itself.
      std::string folder = box + std::to_string(bit);
      mkdir(folder.c_str(), 0755);
      writeFile(archive, gzipBytes(bytes));
      Error err = extract(archive, folder + "/stage");
      if ((err ? err.text() : "ok") != want) failures |= bit;
    }
    struct stat st;
    if (readFile(box + "1/stage/python/bin/hard") != "elf" ||
        lstat((box + "1/stage/python/lib/libz.so").c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      failures |= 8;
    if (lstat((box + "2/escaped").c_str(), &st) == 0) failures |= 16;
    // _exit skips destructors and exit handlers, which belong to the parent's copy of the test.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed cases, as bits: " << WEXITSTATUS(status);
}
