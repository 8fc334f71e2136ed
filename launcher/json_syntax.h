// Syntax check of JSON text with the wording of the usual scanner of a
// JSON decoder: "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input".
#pragma once

#include <string>

#include "error.h"

Error checkJsonSyntax(const std::string& text);
