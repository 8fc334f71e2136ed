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

// Keeps the first mismatch of a document; later ones add nothing.
void noteMismatch(Error& first, const std::string& text) {
  if (!first) first = Error(text);
}

// The member of `runtime` that the entry member `name` fills, matched
// without regard to letter case; nullptr for members that are ignored.
std::string* fieldFor(Runtime& runtime, const std::string& name, const char*& fieldName) {
  if (strcasecmp(name.c_str(), "url") == 0) return fieldName = "url", &runtime.URL;
  if (strcasecmp(name.c_str(), "sha256") == 0) return fieldName = "sha256", &runtime.SHA256;
  return nullptr;
}

// Fills `runtime` from one manifest entry, noting a mistyped value in `first`.
void decodeEntry(const Json& value, Runtime& runtime, Error& first) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    noteMismatch(first, "json: cannot unmarshal " + kindOf(value) + " into Go value of type main.Runtime");
    return;
  }
  for (const auto& [name, member] : value.items()) {
    const char* fieldName = nullptr;
    std::string* field = fieldFor(runtime, name, fieldName);
    if (field == nullptr || member.is_null()) continue;
    if (!member.is_string()) {
      noteMismatch(first, "json: cannot unmarshal " + kindOf(member) + " into Go struct field Runtime." +
                              fieldName + " of type string");
      continue;
    }
    *field = member.get<std::string>();
  }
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
  for (const auto& [key, value] : document.items()) decodeEntry(value, runtimes[key], first);
  return first;
}
