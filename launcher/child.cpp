#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "posix.h"

extern char** environ;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited) {
  std::vector<std::string> all = inherited;
  all.emplace_back("PYTHONUTF8=1");
  all.emplace_back("PYTHONNOUSERSITE=1");
  // Walk from the end so that the last occurrence of each name is the one kept.
  std::vector<std::string> reversed;
  std::unordered_set<std::string> seen;
  for (auto entry = all.rbegin(); entry != all.rend(); ++entry) {
    size_t equals = entry->find('=');
    if (equals == 0) equals = entry->find('=', 1);
    if (equals == std::string::npos) {
      if (!entry->empty()) reversed.push_back(*entry);  // not NAME=value: kept as it is
      continue;
    }
    if (seen.insert(entry->substr(0, equals)).second) reversed.push_back(*entry);
  }
  return {reversed.rbegin(), reversed.rend()};
}

Error endingText(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return Error::none();
    return Error("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) {
    int number = WTERMSIG(waitStatus);
    std::string text;
    if (number >= 1 && number <= 31) {
      // "Killed" -> "killed"; the rest keeps its case ("CPU time limit exceeded").
      text = sigdescr_np(number) ? sigdescr_np(number) : "";
      if (!text.empty() && !(text[0] == 'C' && text[1] == 'P') && !(text[0] == 'I' && text[1] == '/'))
        text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    }
    if (text.empty()) text = "signal " + std::to_string(number);
    std::string result = "signal: " + text;
    if (WCOREDUMP(waitStatus)) result += " (core dumped)";
    return Error(result);
  }
  return Error("exit status " + std::to_string(waitStatus));
}

int spawnProcess(pid_t* pid, const char* program, bool search,
                 const posix_spawn_file_actions_t* actions, char* const argv[], char* const envp[]) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  int code = search ? posix_spawnp(pid, program, actions, &attributes, argv, envp)
                    : posix_spawn(pid, program, actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return code;
}

namespace {

// The argument or environment vector that exec expects: pointers into
// `texts` (which must outlive it), then a null pointer.
std::vector<char*> execVector(const std::vector<std::string>& texts) {
  std::vector<char*> vector;
  for (const std::string& text : texts) vector.push_back(const_cast<char*>(text.c_str()));
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

pid_t startDesktopProgram(const char* program, const std::vector<std::string>& args) {
  const std::vector<std::string> environment = currentEnvironment();
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> envp = execVector(environment), argv = execVector(arguments);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int code = spawnProcess(&pid, program, true, &actions, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return code == 0 ? pid : -1;
}

Error run(int logFd, const std::string& program, const std::vector<std::string>& args) {
  const std::vector<std::string> environment = childEnvironment(currentEnvironment());
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> envp = execVector(environment), argv = execVector(arguments);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  // Nothing else of the launcher's (page sockets among them) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int code = spawnProcess(&pid, program.c_str(), false, &actions, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return Error("fork/exec " + program + ": " + systemReason(code));

  int status;
  if (int code = waitChild(pid, status)) return Error("wait: " + systemReason(code));
  return endingText(status);
}
