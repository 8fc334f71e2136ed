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
  // The dialog's own messages (such as having no display) stay off the
  // launcher's streams.
  pid_t pid = startDesktopProgram("zenity", {"--error", "--text=" + message});
  if (pid < 0) return;  // no dialog program: the message is on standard output already
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void reportFailure(const std::string& root, const std::string& error, bool dialog) {
  update("Setup could not finish: " + error + ". Your original recordings have not been changed.");
  writeFile(joinPath(root, "last-error.txt"), error, 0600);  // best effort
  if (dialog) showError(error + "\n\nDetails: " + joinPath(root, "setup.log"));
}
