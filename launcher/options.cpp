#include "options.h"

#include <optional>

#include "utf8.h"

namespace {

bool parseBool(const std::string& value, bool& out) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == on) return out = true, true;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == off) return out = false, true;
  }
  return false;
}

// Ends parsing with status 2: the message, then the usage text.
bool fail(ParseResult& result, const std::string& program, const std::string& message) {
  result.exitStatus = 2;
  result.errorText = message + "\n" + usageText(program);
  return false;
}

// The switch called `name`, or nullptr when no switch is.
bool* findSwitch(Options& options, const std::string& name) {
  if (name == "setup-only") return &options.setupOnly;
  if (name == "self-test") return &options.selfTest;
  if (name == "version") return &options.version;
  return nullptr;
}

// Reads the option at args[next], and its value, into `result` and moves
// `next` past them. False when parsing ends here: at the first non-option,
// after "--", at the help option or at an error (then `result` says how).
bool parseOne(const std::string& program, const std::vector<std::string>& args, size_t& next,
              ParseResult& result) {
  const std::string& arg = args[next];
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg == "--") return false;  // ends the options; what follows is ignored
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(result, program, "bad flag syntax: " + arg);
  ++next;
  std::optional<std::string> value;
  if (size_t equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }
  if (name == "runtime-root") {
    if (!value) {
      if (next == args.size()) return fail(result, program, "flag needs an argument: -" + name);
      value = args[next++];
    }
    result.options.runtimeRoot = *value;
    return true;
  }
  if (bool* flag = findSwitch(result.options, name)) {
    if (!value) {
      *flag = true;
      return true;
    }
    if (parseBool(*value, *flag)) return true;
    return fail(result, program,
                "invalid boolean value " + quoteText(*value) + " for -" + name + ": parse error");
  }
  if (name == "help" || name == "h") {
    result.exitStatus = 0;
    result.errorText = usageText(program);
    return false;
  }
  return fail(result, program, "flag provided but not defined: -" + name);
}

}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program + ":\n"
         "  -runtime-root string\n"
         "    \tApp data location (testing)\n"
         "  -self-test\n"
         "    \tVerify desktop controls\n"
         "  -setup-only\n"
         "    \tPrepare runtime without opening the app\n"
         "  -version\n"
         "    \tShow version\n";
}

ParseResult parseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseResult result;
  size_t next = 0;
  while (next < args.size() && parseOne(program, args, next, result)) {
  }
  return result;
}
