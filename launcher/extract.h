// Extraction of the runtime archive, held inside its destination.
#pragma once

#include <string>

#include "error.h"

// Unpacks the gzip-compressed tar file `archive` into the folder `destination`.
Error extract(const std::string& archive, const std::string& destination);
