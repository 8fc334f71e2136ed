// The setup status: the latest progress sentence, shared between the launch
// sequence (the only writer, through `update`) and the progress page.
#pragma once

#include <string>

// Stores `message` as the setup status message, then prints it and a line
// feed on standard output.
void update(const std::string& message);

// The status document: {"done":false,"message":...} and a line feed, read
// under the status lock.
std::string statusDocument();

// The JSON string literal for `text`: <, > and & written as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, all
// other characters as they are.
std::string jsonString(const std::string& text);

// Writes all of `text` to standard output, ignoring failures.
void writeStdout(const std::string& text);
