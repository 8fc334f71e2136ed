// Looking up functions of a library loaded at run time with dlopen: the
// launcher loads its page server and HTTP client only when it needs them.
#pragma once

#include <dlfcn.h>

// Sets `function` to the symbol `name` of `library`; false when it is missing.
template <typename Function>
bool findSymbol(void* library, Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}
