#include "report.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "child.h"
#include "files.h"
#include "paths.h"
#include "status.h"

void showError(const std::string& message) {
  writeStdout(message + "\n");
  std::vector<std::string> environment = currentEnvironment();
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string text = "--text=" + message;
  char program[] = "zenity";
  char error[] = "--error";
  char* argv[] = {program, error, text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dialog talks to the desktop, not the terminal: its own messages
  // (such as having no display) stay off the launcher's streams.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  int code = spawnProcess(&pid, program, true, &actions, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return;  // no dialog program: the message is on standard output already
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void reportFailure(const std::string& root, const std::string& error, bool dialog) {
  update("Setup could not finish: " + error + ". Your original recordings have not been changed.");
  writeFile(joinPath(root, "last-error.txt"), error, 0600);  // best effort
  if (dialog) showError(error + "\n\nDetails: " + joinPath(root, "setup.log"));
}
