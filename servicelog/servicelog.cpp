#include "servicelog/servicelog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/timetext.h"
#include "platform/core/knownfolders.h"
#include "platform/core/linelimit.h"
#include "platform/core/privatefile.h"
#include "platform/core/utf.h"
#include "platform/core/winerror.h"
#include "servicelog/servicelog_test.h"

namespace {

using ovl::platform::getEnv;
using ovl::platform::isDirectory;
using ovl::platform::isWritable;
using ovl::platform::makeDir;

constexpr size_t kEntryBufferSize = 1024;
// The most a log file holds: a larger one is deleted at start-up, and a running writer turns the file
// over before it would grow past this.
constexpr long kMaxLogSize = 0x7FFFF;
constexpr size_t kEnvValueMax = 260;   // UTF-16 units, terminating NUL included
constexpr const char* kLogName = "zel_log.txt";
constexpr const char* kFolderTail = "/Tavrin/ZEL/3.0";
constexpr const char* kFolderLevels[] = {"/Tavrin", "/Tavrin/ZEL", "/Tavrin/ZEL/3.0"};
constexpr mode_t kLogMode = 0600;  // the collected reports are root's to read
constexpr int kSyncedLevel = 4;        // entries of this level and above are synced as written

// The log lock: opening the file, the repeat limit and writing. Not recursive.
std::mutex g_logLock;
constinit ovl::platform::OwnLogFile g_logFile{kMaxLogSize, kLogMode};
constinit ovl::platform::LineLimiter g_limiter;

// The resolved data folder and the lock that serialises its resolution.
std::mutex g_folderLock;
std::u16string g_dataFolder;

// Set while this thread writes the failures of a folder resolution: a writeLog that needs the
// folder then must not start another resolution (it would log again, without end).
thread_local bool t_reportingResolution = false;

std::string logPath(const std::string& folder) { return folder + "/" + kLogName; }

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

// A folder the log and the database may live in: a real folder (no symlink) of the service's own
// user that no one else can write.
bool trustedFolder(const std::string& path) { return ovl::platform::ownPrivateFolder(path); }

// base and each level below it down to the data folder.
bool trustedChain(const std::string& base) {
  if (!trustedFolder(base)) return false;
  for (const char* level : kFolderLevels)
    if (!trustedFolder(base + level)) return false;
  return true;
}

void makeLevels(const std::string& base) {
  for (const char* level : kFolderLevels) makeDir(base + level);
}

// The fallback under the folder that the environment variable names; false when there is none or
// it is not the service's own. `error` tells why for the failure line.
bool fallbackFolder(const char* name, std::string& folder, DWORD& error,
                    std::vector<std::string>& failures) {
  std::string env;
  if (!readEnvPath(name, env, error)) return false;
  if (!trustedFolder(env)) {
    error = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    return false;
  }
  makeLevels(env);
  folder = env + kFolderTail;
  if (!isDirectory(folder)) {
    // Taken all the same: entries are dropped until the folder can be made.
    failures.emplace_back("APPData Path _mkdir failed.");
    return true;
  }
  if (!trustedChain(env)) {
    error = static_cast<DWORD>(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Runs the resolution under the folder lock; returns the failures to log, in order.
std::vector<std::string> resolveDataFolderLocked() {
  std::vector<std::string> failures;
  std::string base = ovl::platform::commonAppDataDir();
  std::string candidate = base + kFolderTail;
  if (!(isDirectory(candidate) && isWritable(candidate))) {
    // The common folder of this platform need not exist yet; its creation may fail harmlessly.
    makeDir(base);
    makeLevels(base);
  }
  if (isDirectory(candidate) && isWritable(candidate) && trustedChain(base)) {
    g_dataFolder = ovl::platform::utf8ToUtf16(candidate);
    return failures;
  }
  failures.emplace_back("COMMON Data Path _mkdir failed.");
  DWORD error = 0;
  bool found = fallbackFolder("APPDATA", candidate, error, failures);
  if (!found) {
    failures.push_back(formatted("Get APPDATA Path failed: %d", error));
    found = fallbackFolder("TEMP", candidate, error, failures);
  }
  if (!found) {
    failures.push_back(formatted("Get TEMP Path failed: %d", error));
    return failures;
  }
  g_dataFolder = ovl::platform::utf8ToUtf16(candidate);
  return failures;
}

// Copies a formatted message into out (at most room bytes), each control character written as an
// escape, so that no caller's text can start a line of its own. An escape that does not fit whole
// is left out.
size_t copyEscaped(const char* msg, char* out, size_t room) {
  static const char kHex[] = "0123456789abcdef";
  size_t used = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(msg); *p; ++p) {
    char esc[4];
    size_t n = 0;
    if (*p == '\r') {
      esc[0] = '\\', esc[1] = 'r', n = 2;
    } else if (*p == '\n') {
      esc[0] = '\\', esc[1] = 'n', n = 2;
    } else if (*p < 0x20 || *p == 0x7f) {
      esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[*p >> 4], esc[3] = kHex[*p & 15], n = 4;
    } else {
      esc[0] = static_cast<char>(*p), n = 1;
    }
    if (used + n > room) break;
    std::memcpy(out + used, esc, n);
    used += n;
  }
  return used;
}

bool hasControl(const char* msg) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(msg); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

// Logged only with neither lock held: writeLog asks for the folder again and, while these lines are
// written, does not start another resolution.
void reportFailures(const std::vector<std::string>& failures) {
  if (failures.empty()) return;
  const bool outer = t_reportingResolution;
  t_reportingResolution = true;
  for (const auto& f : failures) writeLog(4, "%s", f.c_str());
  t_reportingResolution = outer;
}

// The data folder; a failing resolution's lines are logged, or handed to the caller in deferred.
std::string dataFolder(std::vector<std::string>* deferred) {
  std::vector<std::string> failures;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (g_dataFolder.empty() && !t_reportingResolution) failures = resolveDataFolderLocked();
    folder = ovl::platform::utf16ToUtf8(g_dataFolder);
  }
  if (deferred)
    *deferred = std::move(failures);
  else
    reportFailures(failures);
  return folder;
}

constexpr size_t kOutSize = 2 * kEntryBufferSize + 2;

// The entry as it goes to the file: header and message within kEntryBufferSize - 1 bytes, the
// message's control characters escaped, every line ended by CR LF. Returns its length in out.
size_t composeEntry(char (&out)[kOutSize], int level, const char* format, va_list args) {
  char entry[kEntryBufferSize] = {};
  entry[0] = '[';
  entry[1] = static_cast<char>('0' + level);
  entry[2] = ']';
  size_t used = 3;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ovl::platform::localTimeOf(now, local);
  used += ovl::platform::formatTimeC(entry + used, sizeof entry - used, "%a %X %Y-%m-%d\n", local);
  // The whole entry stays within kEntryBufferSize - 1 bytes including its terminating zero.
  std::vsnprintf(entry + used, sizeof entry - 1 - used, format, args);
  if (hasControl(entry + used)) {
    char message[kEntryBufferSize];
    std::memcpy(message, entry + used, sizeof entry - used);
    std::memset(entry + used, 0, sizeof entry - used);
    copyEscaped(message, entry + used, sizeof entry - 2 - used);
  }
  return ovl::platform::crLfEntry(entry, out);
}

size_t composeEntry(char (&out)[kOutSize], int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t length = composeEntry(out, level, format, args);
  va_end(args);
  return length;
}

// A summary of lines the repeat limit counted; under the log lock.
void writeSummaryLocked(int level, const char* text) {
  char out[kOutSize];
  g_logFile.write(out, composeEntry(out, level, "%s", text));
}

// At exit, what was counted in the last minute is said rather than lost.
struct SummariesAtExit {
  ~SummariesAtExit() {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_limiter.sayPending(writeSummaryLocked);
    g_logFile.sync();
  }
} g_summariesAtExit;

}  // namespace

std::string getDataFolder() { return dataFolder(nullptr); }

std::string findDataFolder() {
  const std::string base = ovl::platform::commonAppDataDir();
  if (const std::string c = base + kFolderTail; isDirectory(c) && isWritable(c) && trustedChain(base)) return c;
  for (const char* name : {"APPDATA", "TEMP"}) {
    std::string env;
    DWORD error = 0;
    if (!readEnvPath(name, env, error) || !trustedFolder(env)) continue;
    if (const std::string c = env + kFolderTail; isDirectory(c) && trustedChain(env)) return c;
  }
  return {};
}

std::string primaryDataFolder() { return ovl::platform::commonAppDataDir() + kFolderTail; }

void writeLogAt(ovl::platform::LogSite site, int level, const char* format, ...) {
  if (level == 1) return;

  // Composed on the caller's stack: only opening the file and writing to it are serialised.
  char out[kOutSize];
  va_list args;
  va_start(args, format);
  const size_t length = composeEntry(out, level, format, args);
  va_end(args);

  std::string folder;
  bool needFolder;
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    needFolder = !g_logFile.isOpen();
  }
  // Resolved outside the log lock: a resolution that fails logs through this function.
  if (needFolder) folder = getDataFolder();

  std::lock_guard<std::mutex> lock(g_logLock);
  if (!g_logFile.isOpen()) {
    // An empty folder (no usable location at all) leaves the entry unwritten rather than
    // putting the log at the file-system root.
    if (folder.empty()) return;
    if (!g_logFile.open(logPath(folder))) return;
  }
  const std::int64_t now = g_limiter.now();
  g_limiter.sayDue(now, writeSummaryLocked);
  if (!g_limiter.admit(site, level, now)) return;
  g_logFile.write(out, length);
  // Errors are what a power cut must not take; the repeat limit bounds how often this syncs.
  if (level >= kSyncedLevel) g_logFile.sync();
}

void syncServiceLog() {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_logFile.sync();
}

void checkLogSize() {
  // The size is taken before a failing resolution logs its lines: those would open the file.
  std::vector<std::string> failures;
  std::string folder = dataFolder(&failures);
  if (!folder.empty()) {
    std::string path = logPath(folder);
    std::lock_guard<std::mutex> lock(g_logLock);
    // An open writer keeps its file: deleting it here would send every later entry into a file
    // that no longer has a name.
    if (!g_logFile.isOpen() && ovl::platform::regularFileSize(path) > kMaxLogSize && isWritable(path))
      ovl::platform::removeFile(path);
  }
  reportFailures(failures);
}

void setServiceLogLimitsForTest(const ovl::platform::LineLimits& limits) {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_limiter.reset(limits);
}

void resetServiceLogForTest() {
  {
    std::lock_guard<std::mutex> lock(g_logLock);
    g_logFile.close();
    g_limiter.reset();
  }
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_dataFolder.clear();
}
