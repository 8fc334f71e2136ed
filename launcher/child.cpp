/*
 * Prepares environments and argument vectors, starts child processes and turns their wait statuses
 * into error texts. Both ways of starting a child go through spawnProcess, which first marks the
 * launcher's other descriptors close-on-exec and resets SIGPIPE for the child. run() then waits
 * and reports the ending, while startDesktopProgram() returns the process id at once. The strings
 * behind the pointer vectors live in the calling function until the spawn has returned.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "posix.h"
#include "search_path.h"

extern char** environ;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  // `environ` itself can be null, for example after clearenv(); the result is then empty.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited) {
  std::vector<std::string> all = inherited;
  // Appended after the inherited entries so that these two win: an inherited PYTHONUTF8=0 is met
  // later in the backward walk and dropped.
  all.emplace_back("PYTHONUTF8=1");
  all.emplace_back("PYTHONNOUSERSITE=1");
  // Walk from the end so that the last occurrence of each name is the one kept.
  std::vector<std::string> reversed;
  std::unordered_set<std::string> seen;
  for (auto entry = all.rbegin(); entry != all.rend(); ++entry) {
    size_t equals = entry->find('=');
    // A leading '=' belongs to the name, so the separator is the next one: "=C=4" has the name
    // "=C".
    if (equals == 0) equals = entry->find('=', 1);
    if (equals == std::string::npos) {
      if (!entry->empty()) reversed.push_back(*entry);  // not NAME=value: kept as it is
      continue;
    }
    // insert() reports true just for the first sighting, which in this direction is the last
    // occurrence: A=1, B=2, A=3 collects A=3, B=2 and skips A=1.
    if (seen.insert(entry->substr(0, equals)).second) reversed.push_back(*entry);
  }
  // Reversing again restores the original order, here B=2, A=3.
  return {reversed.rbegin(), reversed.rend()};
}

Error endingText(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return Error::none();
    return Error("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) {
    // The signals' descriptions, as the C library gives them but starting in
    // lower case where they start with a plain word.
    static const char* const descriptions[] = {
        "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
        "bus error", "floating point exception", "killed", "user defined signal 1",
        "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock", "terminated",
        "stack fault", "child exited", "continued", "stopped (signal)", "stopped",
        "stopped (tty input)", "stopped (tty output)", "urgent I/O condition",
        "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
        "profiling timer expired", "window changed", "I/O possible", "power failure",
        "bad system call"};
    int number = WTERMSIG(waitStatus);
    std::string text;
    // The table is indexed by signal number minus one in Linux's common numbering, so SIGKILL, 9,
    // takes entry 8, "killed". Order and length must stay as they are; numbers above 31, the
    // real-time signals, fall through to the plain number.
    if (number >= 1 && number <= 31) text = descriptions[number - 1];
    if (text.empty()) text = "signal " + std::to_string(number);
    std::string result = "signal: " + text;
    if (WCOREDUMP(waitStatus)) result += " (core dumped)";
    return Error(result);
  }
  // Neither an exit nor a fatal signal, such as a stopped child: the raw status is shown
  // undecoded.
  return Error("exit status " + std::to_string(waitStatus));
}

namespace {

// Marks every descriptor above standard error close-on-exec, so that nothing
// of the launcher's (page sockets, the log's own descriptor, anything it
// inherited) reaches a child besides the three standard streams.
void closeOnExecAbove2() {
#ifndef SYS_close_range
// Lets the code build with headers that lack the call's number; whether the call works is then
// decided by the running kernel.
#define SYS_close_range 436
#endif
  constexpr unsigned kCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
  // The range runs to the highest possible descriptor. The flag marks instead of closing, so the
  // launcher goes on using its descriptors; a kernel without the call or the flag reports an error
  // and the loop below takes over.
  if (syscall(SYS_close_range, 3u, ~0u, kCloexec) == 0) return;
  // Older kernels: one descriptor at a time.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  // The listing shows the directory stream's own descriptor too; it is skipped because closedir()
  // ends it before any spawn.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // "." and ".." convert to 0 and so fail the test for being above 2.
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  closedir(dir);
}

}  // namespace

int spawnProcess(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 char* const argv[], char* const envp[]) {
  // Has to precede the spawn, since the flag acts at exec. It changes the launcher's own
  // descriptor table and stays in force afterwards.
  closeOnExecAbove2();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the default must be requested; the set has no
  // effect without the POSIX_SPAWN_SETSIGDEF flag below.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int code = posix_spawn(pid, program, actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number directly, so callers test this value and not errno.
  return code;
}

namespace {

// The argument or environment vector that exec expects: pointers into
// `texts` (which must outlive it), then a null pointer.
std::vector<char*> execVector(const std::vector<std::string>& texts) {
  std::vector<char*> vector;
  // The pointers go stale if a string in `texts` is changed or the vector grows, so both callers
  // complete their lists first.
  for (const std::string& text : texts) vector.push_back(const_cast<char*>(text.c_str()));
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

pid_t startDesktopProgram(const char* program, const std::vector<std::string>& args) {
  const char* searchPath = std::getenv("PATH");
  const std::string path = findProgram(program, searchPath ? searchPath : "");
  if (path.empty()) return -1;
  const std::vector<std::string> environment = currentEnvironment();
  // Argument zero is the name as given, while the path that was found is what gets executed.
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> envp = execVector(environment), argv = execVector(arguments);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int code = spawnProcess(&pid, path.c_str(), &actions, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Nothing here waits for the child, so collecting its ending is up to whoever holds the process
  // id.
  return code == 0 ? pid : -1;
}

Error run(int logFd, const std::string& program, const std::vector<std::string>& args) {
  const std::vector<std::string> environment = childEnvironment(currentEnvironment());
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> envp = execVector(environment), argv = execVector(arguments);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so they survive although `logFd` itself
  // was marked. Both share one file offset, so output and error text follow each other in the log
  // instead of overwriting.
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  pid_t pid;
  int code = spawnProcess(&pid, program.c_str(), &actions, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be executed is reported here with the system's reason, distinct from a
  // child that ran and failed.
  if (code != 0) return Error("fork/exec " + program + ": " + systemReason(code));

  int status;
  // `status` is filled by the wait, so it is read only after that succeeded.
  if (int code = waitChild(pid, status)) return Error("wait: " + systemReason(code));
  return endingText(status);
}
