// The setup progress page on the loopback interface.
#pragma once

#include <functional>
#include <string>

// Serves the page at an unguessable path on 127.0.0.1, opens it in the
// browser and returns the action that stops it again (one that does nothing
// when the page could not start).
std::function<void()> setupPage();

// Starts `xdg-open url` without waiting; failures are ignored.
void openBrowser(const std::string& url);

// The page's HTML.
extern const char* const pageHtml;
