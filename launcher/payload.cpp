/*
 * Finds a carried file by comparing names one by one, and leaves `bytes` untouched when none
 * matches.
 */
#include "payload.h"

Error readPayload(const std::string& name, std::string& bytes) {
  for (const PayloadFile& file : payloadFiles()) {
    if (name == file.name) {
      bytes.assign(reinterpret_cast<const char*>(file.data), file.size);
      return Error::none();
    }
  }
  return Error("open payload/" + name + ": file does not exist");
}
