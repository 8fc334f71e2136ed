// Compiled only by ctest, never linked: with ERROR_DROPPED the build must
// fail, with ERROR_IGNORED it must pass.
#include "error.h"

Error step();

void caller() {
#ifdef ERROR_DROPPED
  step();
#else
  step().ignore();
#endif
}
