#include "download.h"

Error download(const std::string&, const std::string&, const std::string&) {
  return Error{"not implemented"};
}
