// Choice of the launcher root: the option's folder, else the product's
// folder in the user configuration folder, or the former product's folder
// when only that one exists.
#pragma once

#include <functional>
#include <string>

#include "error.h"

using Getenv = std::function<std::string(const std::string&)>;

// The user configuration folder: $XDG_CONFIG_HOME (absolute) else $HOME/.config.
Error userConfigFolder(const Getenv& getenv, std::string& folder);

// The launcher root for the `-runtime-root` value `runtimeRoot`.
Error chooseRoot(const std::string& runtimeRoot, const Getenv& getenv, std::string& root);
