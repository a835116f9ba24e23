#include "service/log/servicelog.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "platform/core/winerror.h"
#include "service/log/servicelog_test.h"

namespace {

using ovl::platform::getEnv;
using ovl::platform::isDirectory;
using ovl::platform::isWritable;
using ovl::platform::makeDir;
using ovl::platform::pathExists;

constexpr size_t kEntryBufferSize = 1024;
constexpr long kMaxLogSize = 0x7FFFF;  // a file larger than this is deleted at start-up
constexpr size_t kEnvValueMax = 260;   // UTF-16 units, terminating NUL included
constexpr const char* kLogName = "zel_log.txt";
constexpr const char* kFolderTail = "/Tavrin/ZEL/3.0";

// The log lock: composing into the shared buffer, opening the file and writing. Not recursive.
std::mutex g_logLock;
char g_entry[kEntryBufferSize];
FILE* g_logFile = nullptr;

// The resolved data folder and the lock that serialises its resolution.
std::mutex g_folderLock;
std::u16string g_dataFolder;

// Set while this thread writes the failures of a folder resolution: a writeLog that needs the
// folder then must not start another resolution (it would log again, without end).
thread_local bool t_reportingResolution = false;

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

std::string logPath(const std::string& folder) { return folder + "/" + kLogName; }

// Writes the buffer with every line end as CR LF, as a text-mode stream does.
void writeTextMode(FILE* f, const char* s, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      if (i > start) std::fwrite(s + start, 1, i - start, f);
      std::fwrite("\r\n", 1, 2, f);
      start = i + 1;
    }
  }
  if (n > start) std::fwrite(s + start, 1, n - start, f);
}

// Environment variable as GetEnvironmentVariable with a buffer of kEnvValueMax units sees it.
bool readEnvPath(const char* name, std::string& value, DWORD& error) {
  auto v = getEnv(name);
  // An empty value would put the folder at the file-system root.
  if (!v || v->empty()) {
    error = static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  if (ovl::platform::utf8ToUtf16(*v).size() >= kEnvValueMax) {
    error = static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  value = *v;
  return true;
}

std::string formatted(const char* format, DWORD code) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(code));
  return buf;
}

// Runs the resolution under the folder lock; returns the failures to log, in order.
std::vector<std::string> resolveDataFolderLocked() {
  std::vector<std::string> failures;
  std::string base = ovl::platform::commonAppDataDir();
  std::string candidate = base + kFolderTail;
  if (pathExists(candidate) && isWritable(candidate)) {
    g_dataFolder = ovl::platform::utf8ToUtf16(candidate);
    return failures;
  }
  // The common folder of this platform need not exist yet; its creation may fail harmlessly.
  makeDir(base);
  makeDir(base + "/Tavrin");
  makeDir(base + "/Tavrin/ZEL");
  if (makeDir(candidate)) {
    g_dataFolder = ovl::platform::utf8ToUtf16(candidate);
    return failures;
  }
  failures.emplace_back("COMMON Data Path _mkdir failed.");
  std::string env;
  DWORD error = 0;
  bool haveEnv = readEnvPath("APPDATA", env, error);
  if (!haveEnv) {
    failures.push_back(formatted("Get APPDATA Path failed: %d", error));
    haveEnv = readEnvPath("TEMP", env, error);
  }
  if (!haveEnv) {
    failures.push_back(formatted("Get TEMP Path failed: %d", error));
    return failures;
  }
  candidate = env + kFolderTail;
  makeDir(env + "/Tavrin");
  makeDir(env + "/Tavrin/ZEL");
  // A folder left by an earlier run is no failure.
  if (!makeDir(candidate) && !isDirectory(candidate)) failures.emplace_back("APPData Path _mkdir failed.");
  g_dataFolder = ovl::platform::utf8ToUtf16(candidate);
  return failures;
}

}  // namespace

std::string getDataFolder() {
  std::vector<std::string> failures;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (g_dataFolder.empty() && !t_reportingResolution) failures = resolveDataFolderLocked();
    folder = ovl::platform::utf16ToUtf8(g_dataFolder);
  }
  // Logged only now, with neither lock held: writeLog asks for the folder again and finds it.
  if (!failures.empty()) {
    t_reportingResolution = true;
    for (const auto& f : failures) writeLog(4, "%s", f.c_str());
    t_reportingResolution = false;
  }
  return folder;
}

void writeLog(int level, const char* format, ...) {
  if (level == 1) return;

  std::string folder;
  bool needFolder;
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    needFolder = g_logFile == nullptr;
  }
  // Resolved outside the log lock: a resolution that fails logs through this function.
  if (needFolder) folder = getDataFolder();

  std::lock_guard<std::mutex> lock(g_logLock);
  std::memset(g_entry, 0, sizeof g_entry);
  g_entry[0] = '[';
  g_entry[1] = static_cast<char>('0' + level);
  g_entry[2] = ']';
  size_t used = 3;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  used += strftime_l(g_entry + used, sizeof g_entry - used, "%a %X %Y-%m-%d\n", &local, cLocale());
  // The whole entry stays within kEntryBufferSize - 1 bytes including its terminating zero.
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_entry + used, sizeof g_entry - 1 - used, format, args);
  va_end(args);
  size_t length = std::strlen(g_entry);

  if (g_logFile == nullptr) {
    // An empty folder (no usable location at all) leaves the entry unwritten rather than
    // putting the log at the file-system root.
    if (folder.empty()) return;
    g_logFile = std::fopen(logPath(folder).c_str(), "ab");
    if (g_logFile == nullptr) return;
  }
  writeTextMode(g_logFile, g_entry, length);
  std::fwrite("\r\n", 1, 2, g_logFile);
  std::fflush(g_logFile);
}

void checkLogSize() {
  std::string folder = getDataFolder();
  if (folder.empty()) return;
  std::string path = logPath(folder);
  std::lock_guard<std::mutex> lock(g_logLock);
  // An open writer keeps its file: deleting it here would send every later entry into a file
  // that no longer has a name.
  if (g_logFile != nullptr) return;
  if (!pathExists(path) || !isWritable(path)) return;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  if (size > kMaxLogSize) std::remove(path.c_str());
}

void resetServiceLogForTest() {
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    if (g_logFile != nullptr) std::fclose(g_logFile);
    g_logFile = nullptr;
  }
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_dataFolder.clear();
}
