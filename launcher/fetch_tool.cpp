// Test driver for the runtime download and the archive extraction:
//   launcher_fetch_tool download URL DESTINATION SHA256
//   launcher_fetch_tool extract ARCHIVE DESTINATION
// Prints "ok" or the error text on standard output, and an error's detail on
// standard error; exit status 0 or 1.
#include <cstdio>
#include <string>

#include "download.h"
#include "extract.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  Error err = Error::none();
  if (command == "download" && argc == 5) {
    err = download(argv[2], argv[3], argv[4]);
  } else if (command == "extract" && argc == 4) {
    err = extract(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: %s download URL DESTINATION SHA256 | extract ARCHIVE DESTINATION\n",
                 argv[0]);
    return 2;
  }
  std::printf("%s\n", err ? err.text().c_str() : "ok");
  if (!err.detail().empty()) std::fprintf(stderr, "%s\n", err.detail().c_str());
  return err ? 1 : 0;
}
