// Child processes of the launch sequence: the runtime's venv module, pip and
// the application.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "error.h"

// The launcher's environment `inherited` followed by "PYTHONUTF8=1" and
// "PYTHONNOUSERSITE=1"; of entries with the same name only the last stays,
// at its own position.
std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited);

// How a child ended, as wait reported it: no error for status 0, else
// "exit status N" or "signal: <description>".
Error endingText(int waitStatus);

// Runs `program` (a path, no search) with argument zero `program` and then
// `args`, the launcher's standard input, standard output and standard error
// both `logFd`, and the child environment; waits for it to end.
Error run(int logFd, const std::string& program, const std::vector<std::string>& args);

// posix_spawn of the path `program` with SIGPIPE back at its default action
// (the launcher ignores it, its children must not inherit that) and no
// descriptor of the launcher's but the three standard streams.
int spawnProcess(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 char* const argv[], char* const envp[]);

// The launcher's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

// Starts a desktop program found through the search path (findProgram: never
// through an empty or relative entry), with `args`, the
// launcher's environment, and its standard streams on the null device (it
// talks to the desktop, not the terminal). Returns its process id, or -1
// when it could not be started.
pid_t startDesktopProgram(const char* program, const std::vector<std::string>& args);
