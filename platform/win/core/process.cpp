#include "platform/win/core/process.h"

namespace ovl::platform::win {

namespace {
// 100 ns steps from 1601 to 1970.
constexpr long long kEpochSeconds = 11644473600LL;
}  // namespace

long long processStartTime(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  long long since = 0;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    const long long ticks = (static_cast<long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    since = ticks / 10000000 - kEpochSeconds;
  }
  CloseHandle(process);
  return since > 0 ? since : 0;
}

std::string processImagePath(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  char path[MAX_PATH * 2] = {};
  DWORD size = sizeof path;
  const bool ok = QueryFullProcessImageNameA(process, 0, path, &size);
  CloseHandle(process);
  return ok ? std::string(path, size) : std::string();
}

}  // namespace ovl::platform::win
