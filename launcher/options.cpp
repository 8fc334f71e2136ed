#include "options.h"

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
  auto fail = [&](const std::string& message) {
    result.exitStatus = 2;
    result.errorText = message + "\n" + usageText(program);
    return result;
  };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;
    bool hasValue = false;
    std::string value;
    size_t equals = name.find('=', 1);
    if (equals != std::string::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    bool* flag = nullptr;
    if (name == "setup-only") flag = &result.options.setupOnly;
    else if (name == "self-test") flag = &result.options.selfTest;
    else if (name == "version") flag = &result.options.version;
    else if (name != "runtime-root") {
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.errorText = usageText(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag) {
      if (!hasValue) {
        *flag = true;
      } else if (!parseBool(value, *flag)) {
        return fail("invalid boolean value " + quoteText(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];
    }
    result.options.runtimeRoot = value;
  }
  return result;
}
