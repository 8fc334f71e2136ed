// Finding a program by name on the search path (PATH).
#pragma once

#include <string>

// The path of the executable that `name` names, looked up in `searchPath`
// (PATH's value: folders separated by ":") the way a shell finds it: the
// first folder holding an executable file of that name wins. A name with a
// "/" is used as it is. Empty when nothing matches, and also when the match
// was found through an empty or relative entry (the current folder, in
// effect): a program planted in whatever folder the launcher was started
// from is never run in place of the system's.
std::string findProgram(const std::string& name, const std::string& searchPath);
