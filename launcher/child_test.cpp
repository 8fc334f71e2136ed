/*
 * Checks the environment rules and ending texts on hand-made input, then runs real shells through
 * run(). Those children write into a temporary file that serves as the log, and reading it back
 * shows which environment, descriptors and signal actions reached them. The tests therefore need a
 * Linux /proc and a writable /tmp.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::string>;

TEST(Child, EnvironmentLastDuplicateWinsInPlace) {
  EXPECT_EQ(childEnvironment({"A=1", "PYTHONUTF8=0", "B=2"}),
            (Entries{"A=1", "B=2", "PYTHONUTF8=1", "PYTHONNOUSERSITE=1"}));
  // A=1 gives way to the later A=3, which keeps its place after B=2; "odd" has no '=' and stays,
  // while the empty entry is dropped.
  EXPECT_EQ(childEnvironment({"A=1", "B=2", "A=3", "=C=4", "odd", ""}),
            (Entries{"B=2", "A=3", "=C=4", "odd", "PYTHONUTF8=1", "PYTHONNOUSERSITE=1"}));
  EXPECT_EQ(childEnvironment({}), (Entries{"PYTHONUTF8=1", "PYTHONNOUSERSITE=1"}));
}

TEST(Child, EndingTexts) {
  EXPECT_EQ(endingText(0), Error::none());
  // W_EXITCODE builds the raw status that wait would deliver, with the exit code in the second
  // byte: 3 becomes 0x300.
  EXPECT_EQ(endingText(W_EXITCODE(3, 0)), Error("exit status 3"));
  EXPECT_EQ(endingText(W_EXITCODE(255, 0)), Error("exit status 255"));
  // A bare signal number is the raw status of a child ended by that signal; 0x80, added further
  // down, is the core dump bit.
  EXPECT_EQ(endingText(SIGKILL), Error("signal: killed"));
  EXPECT_EQ(endingText(SIGTERM), Error("signal: terminated"));
  EXPECT_EQ(endingText(SIGSEGV), Error("signal: segmentation fault"));
  EXPECT_EQ(endingText(SIGABRT | 0x80), Error("signal: aborted (core dumped)"));
  EXPECT_EQ(endingText(SIGXCPU), Error("signal: CPU time limit exceeded"));
  EXPECT_EQ(endingText(SIGIO), Error("signal: I/O possible"));
  // The C library settles SIGRTMIN at run time, so the expected text is computed.
  EXPECT_EQ(endingText(SIGRTMIN + 1), Error("signal: signal " + std::to_string(SIGRTMIN + 1)));
}

TEST(Child, RunWritesIntoTheLogAndReportsTheEnding) {
  char path[] = "/tmp/child-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The quoted variable is expanded by the child's shell, so the "1" in the log proves that the
  // added environment arrived.
  EXPECT_EQ(run(fd, "/bin/sh", {"-c", "echo out; echo err >&2; echo \"$PYTHONUTF8\"; exit 4"}),
            Error("exit status 4"));
  EXPECT_EQ(run(fd, "/bin/sh", {"-c", "kill -KILL $$"}), Error("signal: killed"));
  EXPECT_EQ(run(fd, "/nonexistent/python", {}),
            Error("fork/exec /nonexistent/python: no such file or directory"));
  EXPECT_EQ(run(fd, "/bin/true", {}), Error::none());
  close(fd);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // Just the first command wrote anything; the order also shows that both streams append to one
  // log.
  EXPECT_EQ(text.str(), "out\nerr\n1\n");
  unlink(path);
}

// Descriptors the launcher holds without close-on-exec (the log's own, one it
// inherited) stay out of the child, which gets the three standard streams.
TEST(Child, OnlyTheStandardStreamsReachTheChild) {
  char path[] = "/tmp/child-test-XXXXXX";
  const int log = mkstemp(path);
  ASSERT_GE(log, 0);
  const int stray = open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child is meant to get.
  ASSERT_GE(stray, 3);
  // The closing "true" keeps the exit status at 0 even after a leak, so a leak shows up as text in
  // the log.
  const std::string check = "for fd in " + std::to_string(log) + " " + std::to_string(stray) +
                            "; do test -e /proc/self/fd/$fd && echo leaked $fd; done; true";
  EXPECT_EQ(run(log, "/bin/sh", {"-c", check}), Error::none());
  close(stray);
  close(log);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "");
  unlink(path);
}

TEST(Child, ChildrenGetTheDefaultSigpipeAction) {
  char path[] = "/tmp/child-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Puts the test process in the launcher's state; without the reset in spawnProcess the shell and
  // its grep would inherit the ignored signal.
  auto previous = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(run(fd, "/bin/sh", {"-c", "grep SigIgn /proc/self/status"}), Error::none());
  // Restored so that later tests in this process see the earlier action.
  signal(SIGPIPE, previous);
  close(fd);
  std::ifstream file(path);
  std::string label, mask;
  file >> label >> mask;
  EXPECT_EQ(label, "SigIgn:");
  // The mask is hexadecimal with signal N at bit N - 1, so SIGPIPE, 13, is 0x1000.
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  unlink(path);
}

}  // namespace
