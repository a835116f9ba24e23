// The running plain local server of a class on Windows: a process of the program that the class's
// LocalServer32 names, from the system's list of processes (Toolhelp32). The system's COM keeps
// the class objects to itself, so the program is what tells the server.
#include "platform/com/localserver.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/core/windef.h"
#include "platform/win/core/process.h"
#include <tlhelp32.h>

namespace ovl::com {

namespace {

std::string folded(std::string s) {
  for (char& c : s) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The program of a LocalServer32 command line: quoted, or as far as its ".exe".
std::string programOf(const std::string& command) {
  if (!command.empty() && command[0] == '"') {
    const auto end = command.find('"', 1);
    return end == std::string::npos ? std::string() : command.substr(1, end - 1);
  }
  const auto exe = folded(command).find(".exe");
  return exe == std::string::npos ? command : command.substr(0, exe + 4);
}

// The programs registered as the class's local server: the caller's own (HKCU) and the machine's.
std::vector<std::string> registeredPrograms(REFCLSID clsid) {
  std::vector<std::string> out;
  const std::string sub = "Software\\Classes\\CLSID\\" + formatGuid(clsid) + "\\LocalServer32";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    char value[MAX_PATH * 2] = {};
    DWORD type = 0, size = sizeof value - 1;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      const std::string program = programOf(value);
      if (!program.empty()) out.push_back(folded(program));
    }
    RegCloseKey(key);
  }
  return out;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<RunningServer> runningLocalServer(REFCLSID clsid, int exceptPid) {
  const std::vector<std::string> programs = registeredPrograms(clsid);
  if (programs.empty()) return std::nullopt;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<RunningServer> found;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry)) {
    const DWORD pid = entry.th32ProcessID;
    if (pid == 0 || static_cast<int>(pid) == exceptPid || pid == GetCurrentProcessId()) continue;
    // The list names the program alone; its whole path is asked of the few with that name.
    const std::string name = folded(entry.szExeFile);
    const bool named = std::any_of(programs.begin(), programs.end(),
                                   [&](const std::string& p) { return baseName(p) == name; });
    if (!named) continue;
    const std::string image = folded(platform::win::processImagePath(pid));
    if (std::find(programs.begin(), programs.end(), image) != programs.end())
      found = RunningServer{static_cast<int>(pid), platform::win::processStartTime(pid)};
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace ovl::com
