#include "manifest.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "json_syntax.h"

namespace {

using Json = nlohmann::ordered_json;

// The JSON type name used in decoding errors.
std::string kindOf(const Json& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  return "number";
}

}  // namespace

Error decodeManifest(const std::string& text, std::map<std::string, Runtime>& runtimes) {
  // Syntax errors keep the wording of the usual scanner; the parser
  // below then only meets text that scans.
  if (Error error = checkJsonSyntax(text)) return error;
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    return Error(std::string("json: ") + error.what());  // e.g. invalid UTF-8 inside a string
  }
  runtimes.clear();
  if (document.is_null()) return Error::none();
  if (!document.is_object())
    return Error("json: cannot unmarshal " + kindOf(document) +
                 " into Go value of type map[string]main.Runtime");
  // Like the usual struct decoder: mistyped values are skipped and the first
  // such mismatch is reported once the whole document has been read.
  Error first = Error::none();
  for (const auto& [key, value] : document.items()) {
    Runtime& runtime = runtimes[key];
    if (value.is_null()) continue;
    if (!value.is_object()) {
      if (!first)
        first = Error("json: cannot unmarshal " + kindOf(value) + " into Go value of type main.Runtime");
      continue;
    }
    for (const auto& [name, member] : value.items()) {
      std::string* field = nullptr;
      const char* fieldName = nullptr;
      if (strcasecmp(name.c_str(), "url") == 0) field = &runtime.URL, fieldName = "url";
      else if (strcasecmp(name.c_str(), "sha256") == 0) field = &runtime.SHA256, fieldName = "sha256";
      else continue;
      if (member.is_null()) continue;
      if (!member.is_string()) {
        if (!first)
          first = Error("json: cannot unmarshal " + kindOf(member) + " into Go struct field Runtime." +
                        fieldName + " of type string");
        continue;
      }
      *field = member.get<std::string>();
    }
  }
  return first;
}
