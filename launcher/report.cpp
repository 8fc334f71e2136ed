#include "report.h"

#include "child.h"
#include "files.h"
#include "paths.h"
#include "posix.h"
#include "product.h"
#include "status.h"

void showError(const std::string& message) {
  writeStdout(message + "\n");
  // The dialog's own messages (such as having no display) stay off the
  // launcher's streams.
  pid_t pid = startDesktopProgram("zenity", {"--error", "--text=" + message});
  if (pid < 0) return;  // no dialog program: the message is on standard output already
  int status;
  static_cast<void>(waitChild(pid, status));  // how the dialog ended does not matter
}

void reportFailure(const std::string& root, const Error& error, bool dialog) {
  const std::string& text = error.text();
  update("Setup could not finish: " + text + ". Your original recordings have not been changed.");
  // The terminal gets what the sentence leaves out; the file and the dialog
  // keep the sentence alone.
  if (!error.detail().empty()) writeStdout(error.detail() + "\n");
  // A root that cannot hold the file must not hide the report itself.
  writeFile(joinPath(root, lastErrorName), text, 0600).ignore();
  if (dialog) showError(text + "\n\nDetails: " + joinPath(root, setupLogName));
}
