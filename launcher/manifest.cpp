#include "manifest.h"

#include <strings.h>

#include <nlohmann/json.hpp>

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
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string message = error.what();
    size_t end = message.find("] ");
    if (message.starts_with("[") && end != std::string::npos) message.erase(0, end + 2);
    return "json: " + message;
  }
  runtimes.clear();
  if (document.is_null()) return std::nullopt;
  if (!document.is_object())
    return "json: cannot unmarshal " + kindOf(document) +
           " into Go value of type map[string]main.Runtime";
  // Like the usual struct decoder: mistyped values are skipped and the first
  // such mismatch is reported once the whole document has been read.
  Error first;
  for (const auto& [key, value] : document.items()) {
    Runtime& runtime = runtimes[key];
    if (value.is_null()) continue;
    if (!value.is_object()) {
      if (!first)
        first = "json: cannot unmarshal " + kindOf(value) + " into Go value of type main.Runtime";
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
          first = "json: cannot unmarshal " + kindOf(member) + " into Go struct field Runtime." +
                  fieldName + " of type string";
        continue;
      }
      *field = member.get<std::string>();
    }
  }
  return first;
}
