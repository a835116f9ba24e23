// Dynamic libraries and module file names, from the system.
#pragma once
#include "platform/core/windef.h"

namespace ovl::platform {
// The file of the hardware-id library beside the programs.
inline constexpr const char* kHwIdLibraryFile = "hwid.dll";
// A library of the program's own folder by its file name, loaded by its full path so that no other
// folder of the search order can supply it; a name with a folder is taken as it is. Null with the
// system's error when it cannot be loaded.
HMODULE loadOwnLibrary(LPCSTR fileName);
}  // namespace ovl::platform
