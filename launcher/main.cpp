// The launcher's entry: options, launcher root, the start-up sequence and
// the failure report. Only this function decides the exit status.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "launch.h"
#include "options.h"
#include "product.h"
#include "report.h"
#include "root.h"
#include "status.h"

int main(int argc, char** argv) {
  // A browser that goes away mid-answer, or a closed terminal, must not end
  // the launcher: failed writes are ignored where they happen.
  signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = parseOptions(program, args);
  if (parsed.exitStatus >= 0) {
    fputs(parsed.errorText.c_str(), stderr);
    return parsed.exitStatus;
  }
  const Options& options = parsed.options;
  if (options.version) {
    writeStdout(std::string(productName) + " " + productVersion + " " + platformKey + "\n");
    return 0;
  }

  std::string root;
  if (Error error = chooseRoot(options.runtimeRoot, [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return std::string(value ? value : "");
      }, root)) {
    writeStdout(error.text() + "\n");
    return 1;
  }

  if (Error error = launch(root, options.setupOnly, options.selfTest)) {
    reportFailure(root, error, !options.setupOnly && !options.selfTest);
    return 1;
  }
  return 0;
}
