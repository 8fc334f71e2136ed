// The launcher's command line: four options, parsed like the usual flag
// parser of a command-line tool (one or two hyphens, -name=value, stop at the
// first non-option or after "--").
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string runtimeRoot;
  bool setupOnly = false;
  bool selfTest = false;
  bool version = false;
};

struct ParseResult {
  Options options;
  // -1 to go on; otherwise the status to end the process with (0 for help,
  // 2 for a parse error) after writing `errorText` to standard error.
  int exitStatus = -1;
  std::string errorText;
};

// The usage text, ending with a line feed.
std::string usageText(const std::string& program);

// Parses `args` (the arguments after argument zero).
ParseResult parseOptions(const std::string& program, const std::vector<std::string>& args);

