// The application payload that the build stores inside the launcher.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

struct PayloadFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// The carried files in ascending name order; defined by the source that the
// build generates from the payload folder.
const std::vector<PayloadFile>& payloadFiles();

// The bytes of the carried file `name`; a missing name is the error
// "open payload/<name>: file does not exist".
Error readPayload(const std::string& name, std::string& bytes);
