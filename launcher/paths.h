// Path text handling: every launcher path is joined with "/" and cleaned.
#pragma once

#include <string>

// The shortest lexically equivalent path: duplicate separators, "." elements
// and ".." elements (with the element before them) removed; ".." elements at
// the start of a rooted path dropped; an empty result becomes ".".
std::string cleanPath(const std::string& path);

// `base` and `name` joined with "/" and cleaned; an empty part is left out.
std::string joinPath(const std::string& base, const std::string& name);
