// The start-up sequence: lay out the launcher root, write the payload, make
// sure runtime, environment and packages are in place, run the application.
#pragma once

#include <string>

#include "error.h"

Error launch(const std::string& root, bool setupOnly, bool selfTest);
