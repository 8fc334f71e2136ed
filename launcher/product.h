// The product's own names: version, folder and file names of the launcher
// root, and the tag of the runtime that it fetches. Each is written here once.
#pragma once

#define QUORVANE_VERSION "1.4.0"
// The runtime's version, 3.13.15, without its points.
#define QUORVANE_RUNTIME_TAG "31315"

inline constexpr const char* productName = "Quorvane Transcriber";
inline constexpr const char* productVersion = QUORVANE_VERSION;

// The platform key this launcher was built for, in the runtime manifest and
// the version line.
inline constexpr const char* platformKey = "linux/amd64";

// The launcher root inside the user configuration folder, and the one used
// before the product was renamed.
inline constexpr const char* rootFolderName = "Quorvane Transcriber Native";
inline constexpr const char* formerRootFolderName = "Ostrelle Transcriber Native";

// Entries of the launcher root.
inline constexpr const char* setupLogName = "setup.log";
inline constexpr const char* lastErrorName = "last-error.txt";
inline constexpr const char* appFolderName = "app-" QUORVANE_VERSION;
inline constexpr const char* runtimeFolderName = "runtime-" QUORVANE_RUNTIME_TAG;
inline constexpr const char* environmentFolderName = "environment-" QUORVANE_RUNTIME_TAG;
inline constexpr const char* stagingPrefix = "runtime-setup-";
// Inside the environment folder; the name predates the product's rename.
inline constexpr const char* dependencyMarkerName = "ostrelle-dependencies.sha256";
