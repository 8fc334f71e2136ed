// The failure report of a start that did not finish.
#pragma once

#include <string>

#include "error.h"

// Prints `message` and a line feed on standard output, then shows it in the
// desktop error dialog (`zenity --error --text=...`) and waits for it to close.
void showError(const std::string& message);

// Reports the failed start with launcher root `root`: the status line through
// update, then the error's detail (if any) as a line of its own on standard
// output, `last-error.txt` in the root and, when `dialog`, showError. Only the
// error's text reaches the status line, the file and the dialog.
void reportFailure(const std::string& root, const Error& error, bool dialog);
