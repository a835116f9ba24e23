// File version resources, from the system.
#pragma once
#include <string>

#include "platform/core/windef.h"

// The running program's file version as "a.b.c.d", read through the version calls from its module
// path. On failure: false, and in failure the line its caller logs at level 4 (empty when the program
// only has no version information).
bool programFileVersion(std::string& version, std::string& failure);

// What --version prints: "NAME a.b.c.d" on standard output, the running program's own version.
// Returns the exit status: 0, or 1 with the reason on standard error when it has none.
int printProgramVersion(const char* name);
