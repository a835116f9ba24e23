// Where machine-wide and per-user state lives. OVL_ROOT relocates every machine-wide stand-in.
#pragma once
#include <optional>
#include <string>

namespace ovl::platform {

// OVL_ROOT when set, else "" (the real machine's locations are used).
std::string ovlRoot();

// The machine-wide state folder: $OVL_ROOT, else /var/lib/ovl.
std::string machineStateDir();

// CSIDL_COMMON_APPDATA: $OVL_ROOT/ProgramData, else /var/lib/ovl/ProgramData. Not created.
std::string commonAppDataDir();

// Registry hives: machine hive file and the current Unix user's hive file. Every user's hive has a
// folder of its own (owner only); root's is in the machine's state folder; another user's is under
// $OVL_ROOT/registry/users/UID, or without OVL_ROOT in the home folder of the password database.
// Empty when the user has no home folder.
std::string machineHivePath();
std::string userHivePath();
std::string userHiveDir();
// Under OVL_ROOT: the folder (mode 01777) that holds the other users' hive folders.
std::string usersHiveParentDir();

// The effective user's home folder from the password database; empty when there is none.
std::string homeDir();

// COM endpoints (Unix sockets of class objects registered for CLSCTX_LOCAL_SERVER).
std::string comEndpointDir();

// Environment variable as Windows' GetEnvironmentVariable sees it; nullopt when unset.
std::optional<std::string> getEnv(const char* name);

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Writability test as _access(path, 2) does: the caller's effective rights.
bool isWritable(const std::string& path);
// mkdir of one level (mode 0755); true when it was created. Folders made by these two get their mode
// whatever the umask; folders that exist are left as they are.
bool makeDir(const std::string& path);
// mkdir -p, each folder it makes with mode; true when the folder exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0755);

// GetModuleFileName for the running executable (readlink /proc/self/exe).
std::string moduleFileName();
// The folder of the running executable.
std::string moduleDir();

}  // namespace ovl::platform
