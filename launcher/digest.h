// SHA-256 written as 64 lower-case hexadecimal characters.
#pragma once

#include <string>

std::string sha256Hex(const std::string& bytes);
