// The failure report of a start that did not finish.
#pragma once

#include <string>

// Prints `message` and a line feed on standard output, then shows it in the
// desktop error dialog (`zenity --error --text=...`) and waits for it to close.
void showError(const std::string& message);

// Reports `error` of the start with launcher root `root`: the status line
// through update, `last-error.txt` in the root and, when `dialog`, showError.
void reportFailure(const std::string& root, const std::string& error, bool dialog);
