/*
 * Walks the search path entry by entry and stops at the first executable file. Candidates are the
 * entry, a slash and the name, with no cleaning.
 */
#include "search_path.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool executableFile(const std::string& path) {
  struct stat st;
  // Folders usually carry execute bits too, so they are ruled out by type.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findProgram(const std::string& name, const std::string& searchPath) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executableFile(name) ? name : "";
  if (searchPath.empty()) return "";
  size_t start = 0;
  for (;;) {
    const size_t colon = searchPath.find(':', start);
    std::string folder = searchPath.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const bool relative = folder.empty() || folder[0] != '/';
    // An empty entry means the current folder, by the convention for PATH.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    // A match through a relative entry ends the search with nothing; going on would hide that
    // another program came first.
    if (executableFile(candidate)) return relative ? "" : candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}
