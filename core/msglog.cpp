#include "core/msglog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/core/timetext.h"
#include "platform/core/knownfolders.h"
#include "platform/core/linelimit.h"
#include "platform/core/privatefile.h"
#include "platform/core/utf.h"

namespace BXNClient {

namespace {

using ovl::platform::isDirectory;
using ovl::platform::isWritable;
using ovl::platform::makeDir;
using ovl::platform::ownPrivateFolder;

constexpr std::size_t kEntryBufferSize = 2048;
// The most the file holds: a larger one is deleted when a facade is made, and a running writer turns
// the file over before it would grow past this.
constexpr long kMaxLogSize = 0x7FFFF;
constexpr std::size_t kEnvValueMax = 260;
constexpr mode_t kLogMode = 0600;
constexpr const char* kFolderTail = "/Tavrin/BXN/2.0";
constexpr const char* kFolderLevels[] = {"/Tavrin", "/Tavrin/BXN", "/Tavrin/BXN/2.0"};

// Guards the name, the folder, the buffers, the repeat limit and the file; not recursive. The folder
// resolution reports on standard output only, so it runs under this lock.
std::mutex g_lock;
std::string g_name = "bxn_unknown_log.txt";
bool g_nameSet = false;
std::string g_folder;
char g_entry[kEntryBufferSize];
char g_out[2 * kEntryBufferSize + 2];
constinit ovl::platform::OwnLogFile g_file{kMaxLogSize, kLogMode};
constinit ovl::platform::LineLimiter g_limiter;
MsgLogSink g_sink = nullptr;

bool trustedChain(const std::string& base) {
  if (!ownPrivateFolder(base)) return false;
  for (const char* level : kFolderLevels)
    if (!ownPrivateFolder(base + level)) return false;
  return true;
}

void makeLevels(const std::string& base) {
  for (const char* level : kFolderLevels) makeDir(base + level);
}

bool usable(const std::string& base) {
  const std::string folder = base + kFolderTail;
  return isDirectory(folder) && isWritable(folder) && trustedChain(base);
}

// An environment folder as GetEnvironmentVariableA with a buffer of 260 characters reads it.
bool readEnvFolder(const char* name, std::string& value) {
  auto v = ovl::platform::getEnv(name);
  if (!v || v->empty() || v->size() >= kEnvValueMax) return false;
  value = *v;
  return true;
}

// Without a folder the entry is dropped and the next call tries again: the file never lands in the
// file-system root or in a folder that others may write.
std::string resolveLocked() {
  if (!g_folder.empty()) return g_folder;
  const std::string common = ovl::platform::commonAppDataDir();
  if (!common.empty()) {
    if (usable(common)) return g_folder = common + kFolderTail;
    makeDir(common);  // the common folder of this platform need not exist yet
    makeLevels(common);
    if (usable(common)) return g_folder = common + kFolderTail;
    std::printf("mkdir Path failed, error=%d, path=%s%s\n", errno, common.c_str(), kFolderTail);
  }
  std::string env;
  if (!readEnvFolder("APPDATA", env)) {
    std::printf("Get APPDATA Path failed: %d\n", ENOENT);
    if (!readEnvFolder("TEMP", env)) {
      std::printf("Get TEMP Path failed: %d\n", ENOENT);
      return std::string();
    }
  }
  makeLevels(env);
  if (usable(env)) return g_folder = env + kFolderTail;
  return std::string();
}

}  // namespace

std::string msgLogFileName(const std::string& clientId) {
  std::string id = clientId.empty() ? "unknown" : clientId;
  for (char& c : id)
    if (c == '/' || c == '\\') c = '_';
  return "bxn_" + id + "_log.txt";
}

void setMsgLogName(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_name = msgLogFileName(clientId);
  g_nameSet = true;
}

std::string getMsgLogDir() {
  std::lock_guard<std::mutex> lock(g_lock);
  return resolveLocked();
}

std::string msgLogPath() {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string folder = resolveLocked();
  return folder.empty() ? std::string() : folder + "/" + g_name;
}

void checkMsgLogSize() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_nameSet) return;
  const std::string folder = resolveLocked();
  if (folder.empty()) return;
  const std::string path = folder + "/" + g_name;
  // The open file keeps its name: deleting it would send every later entry into a nameless file.
  if (!g_file.isOpen() && ovl::platform::regularFileSize(path) > kMaxLogSize && isWritable(path))
    ovl::platform::removeFile(path);
}

namespace {

// Composes an entry in g_entry; under the lock.
void composeLocked(int level, const char* format, va_list args) {
  std::memset(g_entry, 0, sizeof g_entry);
  g_entry[0] = '[';
  g_entry[1] = static_cast<char>('0' + (level > 9 ? 9 : level));
  g_entry[2] = ']';
  std::size_t used = 3;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ovl::platform::localTimeOf(now, local);
  used += ovl::platform::formatTimeC(g_entry + used, sizeof g_entry - 3 - used, "%a %X %Y-%m-%d\n", local);
  std::vsnprintf(g_entry + used, sizeof g_entry - used, format, args);
}

void composeLocked(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  composeLocked(level, format, args);
  va_end(args);
}

// Hands the entry in g_entry to the sink or the file; under the lock.
void emitLocked(int level) {
  if (g_sink) {
    g_sink(level, g_entry);
    return;
  }
  if (!g_file.isOpen()) {
    const std::string folder = resolveLocked();
    if (folder.empty()) return;
    if (!g_file.open(folder + "/" + g_name)) return;
  }
  g_file.write(g_out, ovl::platform::crLfEntry(g_entry, g_out));
}

// A summary of lines the repeat limit counted; under the lock.
void writeSummaryLocked(int level, const char* text) {
  composeLocked(level, "%s", text);
  emitLocked(level);
}

// At exit, what was counted in the last minute is said rather than lost.
struct SummariesAtExit {
  ~SummariesAtExit() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_limiter.sayPending(writeSummaryLocked);
  }
} g_summariesAtExit;

}  // namespace

void writeMsgLogAt(ovl::platform::LogSite site, int level, const char* format, ...) {
  if (level <= 1) return;
  std::lock_guard<std::mutex> lock(g_lock);
  const std::int64_t now = g_limiter.now();
  g_limiter.sayDue(now, writeSummaryLocked);
  // A line that is only counted is not even composed.
  if (!g_limiter.admit(site, level, now)) return;
  va_list args;
  va_start(args, format);
  composeLocked(level, format, args);
  va_end(args);
  emitLocked(level);
}

void setMsgLogSink(MsgLogSink sink) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_sink = sink;
}

void setMsgLogLimitsForTest(const ovl::platform::LineLimits& limits) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_limiter.reset(limits);
}

void resetMsgLogForTest() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_file.close();
  g_limiter.reset();
  g_folder.clear();
  g_name = "bxn_unknown_log.txt";
  g_nameSet = false;
}

}  // namespace BXNClient
