#include "options.h"

#include "utf8.h"

#include <cstdint>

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

// Characters without a visible glyph of their own: controls, spaces other
// than the ASCII space, format characters, separators, private use.
bool printable(uint32_t rune) {
  if (rune < 0x20 || (rune >= 0x7f && rune <= 0xa0) || rune == 0xad) return false;
  if (rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200f) || (rune >= 0x2028 && rune <= 0x202f))
    return false;
  if ((rune >= 0x205f && rune <= 0x206f) || rune == 0x3000 || rune == 0xfeff) return false;
  if ((rune >= 0xe000 && rune <= 0xf8ff) || (rune >= 0xfff9 && rune <= 0xfffb)) return false;
  if ((rune & 0xfffe) == 0xfffe) return false;
  return true;
}

}  // namespace

std::string quoteText(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune;
    size_t length = decodeRune(text, i, rune);
    if (length == 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (printable(rune)) {
      out.append(text, i, length);
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            out += "\\x";
            out.push_back(hex[rune >> 4]);
            out.push_back(hex[rune & 15]);
          } else if (rune < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(rune >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(rune >> shift) & 15]);
          }
      }
    }
    i += length;
  }
  out += "\"";
  return out;
}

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
