/*
 * Picks the launcher root from the option, the environment and what exists on disk, and creates
 * nothing. An unset variable and an empty one count the same, since Getenv returns plain text.
 */
#include "root.h"

#include <sys/stat.h>

#include <cerrno>

#include "paths.h"
#include "product.h"

Error userConfigFolder(const Getenv& getenv, std::string& folder) {
  folder = getenv("XDG_CONFIG_HOME");
  if (folder.empty()) {
    folder = getenv("HOME");
    if (folder.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    folder += "/.config";
  } else if (folder[0] != '/') {
    return Error("path in $XDG_CONFIG_HOME is relative");
  }
  return Error::none();
}

Error chooseRoot(const std::string& runtimeRoot, const Getenv& getenv, std::string& root) {
  if (!runtimeRoot.empty()) {
    // The option's value is taken as given: it may be relative and is not cleaned.
    root = runtimeRoot;
    return Error::none();
  }
  std::string config;
  if (Error error = userConfigFolder(getenv, config)) return error;
  root = joinPath(config, rootFolderName);
  struct stat info;
  // Only ENOENT counts as absent. Any other stat failure, such as a denied search, keeps the
  // current name.
  if (::stat(root.c_str(), &info) != 0 && errno == ENOENT) {
    // Installations from before the rename keep their folder, as long as the
    // new one has never been created.
    std::string former = joinPath(config, formerRootFolderName);
    if (::stat(former.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) root = former;
  }
  return Error::none();
}
