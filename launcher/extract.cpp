#include "extract.h"

Error extract(const std::string&, const std::string&) {
  return Error{"not implemented"};
}
