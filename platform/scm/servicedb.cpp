/*
 * Keeps the service database in the registry and each service's run state in small text files, and
 * serves the service-control calls from both. A call turns its handle into a copied OvlScHandle,
 * checks the rights granted when the handle was opened, then works on the service's registry key
 * or its status record. Starting a service runs its program detached, or asks systemd to, and then
 * polls until the new process has written its own record; stopping one sends SIGTERM to the
 * process named there. A record counts as live only if both its pid and its process start time
 * still match, so the files may outlive the process that wrote them.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/core/procinfo.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm_internal.h"
#include "platform/scm/servicedb.h"

// The object behind an SC_HANDLE. It holds a name and rights, not an open registry key, so each
// call looks the service up afresh and notices when it has been deleted in the meantime.
struct OvlScHandle {
  enum Kind { Manager, Service } kind;
  std::string name;  // as the database spells it
  // The rights asked for at open time. The root check is made when a manager or an existing
  // service is opened; later calls compare only against this mask.
  DWORD access = 0;
};

namespace ovl::scm {
using namespace detail;

namespace {

// How long StartServiceW waits for the started process to connect its dispatcher.
constexpr auto kStartConnectTimeout = std::chrono::seconds(30);
// The journal is cut back when it grows past this size.
constexpr off_t kJournalLimit = 256 * 1024;

// Guards both the set of live handles and the objects it points to. A handle may be read or
// deleted only while this is held.
std::mutex g_handlesLock;
// The set is allocated once and never destroyed, so handles can still be closed by code that runs
// during static destruction at exit.
std::set<OvlScHandle*>& liveHandles() {
  static auto* s = new std::set<OvlScHandle*>();
  return *s;
}

// The caller owns the result and must give it back through CloseServiceHandle, which takes it out
// of the set and deletes it.
SC_HANDLE newHandle(OvlScHandle::Kind kind, const std::string& name, DWORD access) {
  auto* h = new OvlScHandle{kind, name, access};
  std::lock_guard<std::mutex> g(g_handlesLock);
  liveHandles().insert(h);
  return h;
}

// Copies the handle's fields when it is live and of the kind asked for.
bool lookup(SC_HANDLE h, OvlScHandle::Kind kind, OvlScHandle& out) {
  // Membership is tested before h->kind is read, so a closed or made-up pointer is refused without
  // being dereferenced. The fields are copied under the lock, so another thread may close the
  // handle while the caller goes on using its copy.
  std::lock_guard<std::mutex> g(g_handlesLock);
  if (!h || !liveHandles().count(h) || h->kind != kind) return false;
  out = *h;
  return true;
}

// lookup, then the right the call needs (0: none); sets the last error when either fails.
bool checkedHandle(SC_HANDLE h, OvlScHandle::Kind kind, DWORD right, OvlScHandle& out) {
  if (!lookup(h, kind, out)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // One matching bit is enough, so a caller should pass a single right here; a mask of several
  // would be satisfied by any one of them.
  if (right && !(out.access & right)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool isRoot() { return ::geteuid() == 0; }

// A null string becomes an empty one, so callers test for empty and need no separate null check.
std::string u8(LPCWSTR s) { return s ? platform::utf16ToUtf8(std::u16string(s)) : std::string(); }

// Expects the stored spelling or a name that validServiceName accepted: a backslash in the name
// would reach into a deeper key.
std::string serviceKeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The spelling under which the database holds the service (names compare without regard to case).
std::optional<std::string> findService(const std::string& name) {
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> found;
  const std::string want = lowerAscii(name);
  // Walks the subkeys by index and compares lowered names. If the database holds "Spooler", asking
  // for "SPOOLER" yields "Spooler", which callers then use for the key path and the handle.
  for (DWORD i = 0;; ++i) {
    char buf[512];
    DWORD len = sizeof buf;
    if (RegEnumKeyExA(root, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::string key(buf, len);
    if (lowerAscii(key) == want) {
      found = key;
      break;
    }
  }
  RegCloseKey(root);
  return found;
}


// The length passed is size + 1 so that the terminating null is stored with the text: "abc" is
// written as 4 bytes. ImagePath passes REG_EXPAND_SZ instead of the default type.
LONG setString(HKEY k, const char* value, const std::string& s, DWORD type = REG_SZ) {
  return RegSetValueExA(k, value, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                        static_cast<DWORD>(s.size() + 1));
}

LONG setDword(HKEY k, const char* value, DWORD v) {
  return RegSetValueExA(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Asks for the size first, then for the data. The second call may report a different size, hence
// the final resize. The bytes come back raw, trailing nulls included, which the parsing of
// DependOnService relies on.
std::optional<std::string> getBytes(HKEY k, const char* value, DWORD* type) {
  DWORD size = 0;
  if (RegQueryValueExA(k, value, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::string data(size, '\0');
  if (RegQueryValueExA(k, value, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

// A missing value and an empty one both read as an empty string. The stored terminators are
// stripped, so the result can be compared and joined directly.
std::string getString(HKEY k, const char* value) {
  DWORD type = 0;
  auto d = getBytes(k, value, &type);
  if (!d) return {};
  while (!d->empty() && d->back() == '\0') d->pop_back();
  return *d;
}

// Answers 0 when the value is missing, is not a REG_DWORD or is not exactly four bytes long, so
// callers cannot tell those cases from a stored 0.
DWORD getDword(HKEY k, const char* value) {
  DWORD type = 0;
  auto d = getBytes(k, value, &type);
  DWORD v = 0;
  if (d && type == REG_DWORD && d->size() == sizeof v) std::memcpy(&v, d->data(), sizeof v);
  return v;
}

std::string stateDir() { return platform::machineStateDir() + "/services"; }

// Root's status folder is 0755 whatever the umask it was made under: every user may query a
// service's state, and nobody else may place a record there.
bool prepareStateDir() {
  if (!platform::makeDirs(stateDir(), 0755)) return false;
  struct stat st{};
  // Only root's own real folder has its mode corrected. Another user, or a folder owned by someone
  // else, is left as found and still counts as prepared. lstat keeps a symbolic link from being
  // followed to a chmod of its target.
  if (::geteuid() != 0 || ::lstat(stateDir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return true;
  // A folder that root finds at 0700, for instance, is set to 0755 here; chmod is skipped when the
  // mode already matches.
  return (st.st_mode & 07777) == 0755 || ::chmod(stateDir().c_str(), 0755) == 0;
}

// The access rights that change the database or a service; the local administrator (root) only.
constexpr DWORD kServiceWriteRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                      SERVICE_USER_DEFINED_CONTROL | DELETE | WRITE_DAC | WRITE_OWNER;
// Asking OpenSCManagerW for any of these takes root. CreateServiceW relies on that: it checks only
// that the manager handle carries SC_MANAGER_CREATE_SERVICE.
constexpr DWORD kManagerWriteRights =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG | WRITE_DAC | WRITE_OWNER;

}  // namespace

namespace detail {

// The length is counted in bytes of UTF-8, not in characters. "." and ".." are refused as names
// with a meaning of their own in a file system, and both slashes because the name is pasted into a
// registry path and a file path.
bool validServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
  return true;
}

// Only A to Z change; bytes of other letters in UTF-8 pass through. Two names that differ in the
// case of an accented letter are therefore two different services. The locale has no influence, so
// file names stay the same from one process to the next.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<unsigned long long> processStartTime(pid_t pid) { return ovl::platform::processStartTicks(pid); }

// The start time guards against a reused pid. If the record says pid 812 started at tick 5000 and
// today's pid 812 started at tick 9100, the service is gone and the new process must not be taken
// for it, least of all by ControlService, which sends it a signal.
bool recordProcessAlive(const StatusRecord& rec) {
  auto st = processStartTime(rec.pid);
  return st && *st == rec.started;
}

std::optional<StatusRecord> readStatusRecord(const std::string& name) {
  std::string path = statusRecordPath(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  // One read is enough: the writer formats a record into a 512-byte buffer, and one byte is kept
  // back here for the terminator. An empty file counts as no record.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  StatusRecord r;
  char* save = nullptr;
  // Lines are "key=number" in any order. Lines without '=' and unknown keys are skipped, and keys
  // that are absent keep the zero of a fresh StatusRecord. Adding a field means changing this
  // chain and the format string in writeStatusRecord together.
  for (char* line = ::strtok_r(buf, "\n", &save); line; line = ::strtok_r(nullptr, "\n", &save)) {
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    unsigned long long v = std::strtoull(eq + 1, nullptr, 10);
    std::string key(line);
    DWORD d = static_cast<DWORD>(v);
    if (key == "type") r.status.dwServiceType = d;
    else if (key == "state") r.status.dwCurrentState = d;
    else if (key == "accepted") r.status.dwControlsAccepted = d;
    else if (key == "exit") r.status.dwWin32ExitCode = d;
    else if (key == "specific") r.status.dwServiceSpecificExitCode = d;
    else if (key == "checkpoint") r.status.dwCheckPoint = d;
    else if (key == "waithint") r.status.dwWaitHint = d;
    else if (key == "pid") r.pid = static_cast<pid_t>(v);
    else if (key == "started") r.started = v;
  }
  return r;
}

LONG writeStatusRecord(const std::string& name, const StatusRecord& rec) {
  static std::mutex lock;
  // The temporary file's name holds only the pid, so two threads of one process would write to the
  // same file without this lock. Separate processes get separate names.
  std::lock_guard<std::mutex> g(lock);
  if (!prepareStateDir()) return ERROR_ACCESS_DENIED;
  // Must be read before the rename below replaces it, as it decides whether the journal gets a
  // line.
  auto previous = readStatusRecord(name);
  const SERVICE_STATUS& s = rec.status;
  char text[512];
  int len = std::snprintf(text, sizeof text,
                          "type=%u\nstate=%u\naccepted=%u\nexit=%u\nspecific=%u\ncheckpoint=%u\nwaithint=%u\n"
                          "pid=%d\nstarted=%llu\n",
                          s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                          s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, static_cast<int>(rec.pid),
                          rec.started);
  std::string path = statusRecordPath(name);
  // Placed in the same folder as the record, because rename replaces a file atomically only within
  // one file system.
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOSPC ? ERROR_WRITE_FAULT : ERROR_ACCESS_DENIED;
  ::fchmod(fd, 0644);  // every user may query the state, whatever the umask
  // On the disk before it takes the record's name, and the name on the disk after: a power cut then
  // leaves the old record or the new one, never an empty or half-written file.
  bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  // The system call stands on the left of && so that it runs even after an earlier failure; for
  // close in the next line, that keeps the descriptor from leaking.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ERROR_WRITE_FAULT;
  }
  if (!platform::syncFolder(stateDir())) return ERROR_WRITE_FAULT;
  // A service that only advances its checkpoint or wait hint rewrites the record but adds nothing
  // to the journal. A new pid counts as a change even when the state is the same, so a restart
  // shows up.
  bool changed = !previous || previous->status.dwCurrentState != s.dwCurrentState || previous->pid != rec.pid;
  if (changed) {
    std::string jpath = journalPath(name);
    struct stat st{};
    // One older generation is kept: the rename replaces any earlier ".old" file. The size is
    // tested before appending, so the journal may exceed the limit by the line that crosses it.
    if (::stat(jpath.c_str(), &st) == 0 && st.st_size > kJournalLimit) ::rename(jpath.c_str(), (jpath + ".old").c_str());
    int jfd = ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (jfd >= 0) {
      ::fchmod(jfd, 0644);
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      char line[160];
      int l = std::snprintf(line, sizeof line, "%s pid %d %s exit %u\n", stamp, static_cast<int>(rec.pid),
                            stateName(s.dwCurrentState), s.dwWin32ExitCode);
      if (::write(jfd, line, static_cast<size_t>(l)) != l) {
        // The journal is a convenience; the record itself is written.
      }
      ::close(jfd);
    }
  }
  return ERROR_SUCCESS;
}

void removeStatusRecord(const std::string& name) { ::unlink(statusRecordPath(name).c_str()); }

// Without a record the answer is a stopped service of its own process with exit code 0. A record
// of RUNNING with exit 0 whose process is gone becomes STOPPED with ERROR_PROCESS_ABORTED, while a
// nonzero exit code that the service had reported is kept. alive is false for a record that says
// STOPPED even if its process has not quite ended.
SERVICE_STATUS effectiveStatus(const std::optional<StatusRecord>& rec, bool* alive) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  bool live = false;
  if (rec) {
    s = rec->status;
    live = rec->status.dwCurrentState != SERVICE_STOPPED && recordProcessAlive(*rec);
    if (!live) {
      if (s.dwCurrentState != SERVICE_STOPPED && s.dwWin32ExitCode == 0) s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      s.dwCurrentState = SERVICE_STOPPED;
      s.dwControlsAccepted = 0;
      s.dwCheckPoint = 0;
      s.dwWaitHint = 0;
    }
  }
  if (alive) *alive = live;
  return s;
}

}  // namespace detail



// The name is lowered so that every spelling of a service leads to the same file, as it leads to
// the same registry entry.
std::string statusRecordPath(const std::string& name) { return stateDir() + "/" + lowerAscii(name) + ".status"; }
std::string journalPath(const std::string& name) { return stateDir() + "/" + lowerAscii(name) + ".journal"; }
std::string outputPath(const std::string& name) { return stateDir() + "/" + lowerAscii(name) + ".out"; }

// Splits on spaces and tabs; a token that begins with a quote runs to the next quote. "/opt/my
// app/svc" -k x, with the quotes, gives three tokens: /opt/my app/svc, -k and x. There are no
// escapes, and a quote inside a token is an ordinary character, so a"b c" gives a"b and c".
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string tok;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line. i then becomes size + 1, which still ends
      // the outer loop.
      if (end == std::string::npos) end = line.size();
      tok = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t", i);
      if (end == std::string::npos) end = line.size();
      tok = line.substr(i, end - i);
      i = end;
    }
    out.push_back(tok);
  }
  return out;
}

// Gives nullopt for an invalid or unknown name or a key that cannot be opened. Values missing from
// the key do not fail the read; they come back as 0 or empty.
std::optional<ServiceConfig> readServiceConfig(const std::string& name) {
  if (!validServiceName(name)) return std::nullopt;
  auto real = findService(name);
  if (!real) return std::nullopt;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, serviceKeyPath(*real).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return std::nullopt;
  ServiceConfig c;
  c.name = *real;
  c.type = getDword(k, "Type");
  c.start = getDword(k, "Start");
  c.errorControl = getDword(k, "ErrorControl");
  c.imagePath = getString(k, "ImagePath");
  c.displayName = getString(k, "DisplayName");
  c.objectName = getString(k, "ObjectName");
  c.description = getString(k, "Description");
  c.systemdUnit = getString(k, "SystemdUnit");
  DWORD type = 0;
  if (auto deps = getBytes(k, "DependOnService", &type)) {
    size_t pos = 0;
    while (pos < deps->size()) {
      size_t end = deps->find('\0', pos);
      if (end == std::string::npos) end = deps->size();
      // An empty string ends the list. For the bytes a, 0, b, 0, 0 the loop takes "a" at 0 and "b"
      // at 2, then finds a null right at position 4 and stops.
      if (end == pos) break;
      c.dependencies.push_back(deps->substr(pos, end - pos));
      pos = end + 1;
    }
  }
  RegCloseKey(k);
  return c;
}

bool validSystemdUnit(const std::string& unit) {
  static const std::string kSuffix = ".service";
  if (unit.size() <= kSuffix.size() || unit.size() > 255 || unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  for (char c : unit)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '@' && c != '.' && c != '_' && c != '-') return false;
  return unit[0] != '.' && unit[0] != '-';
}

// An empty unit unties the service from systemd, after which StartServiceW runs its ImagePath
// itself. Any other value is validated first, so a refused name leaves the registry untouched.
bool setSystemdUnit(const std::string& name, const std::string& unit) {
  if (!unit.empty() && !validSystemdUnit(unit)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  auto real = findService(name);
  if (!real) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, serviceKeyPath(*real).c_str(), 0, KEY_SET_VALUE, &k);
  if (rc == ERROR_SUCCESS) {
    rc = unit.empty() ? RegDeleteValueA(k, "SystemdUnit") : setString(k, "SystemdUnit", unit);
    // Clearing a unit that was never set is not an error, so the call can be repeated.
    if (rc == ERROR_FILE_NOT_FOUND && unit.empty()) rc = ERROR_SUCCESS;
    RegCloseKey(k);
  }
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

namespace {
// Root's own and changeable by root alone: the file and every folder above it.
bool rootOnlyPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st{};
  // lstat makes a symbolic link in the last place fail the regular-file test. 022 covers writing
  // by group or others, and 0111 asks for at least one execute bit.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
      (st.st_mode & 0111) == 0)
    return false;
  // A sticky folder (/tmp) may be writable by all: nobody else can rename or remove root's entries in it.
  for (std::string dir = path.substr(0, path.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
    // Folders are checked with stat, so a linked one such as /bin on many Linux systems is judged
    // by its target. For /usr/bin/systemctl the loop looks at /usr/bin and then /usr, and stops
    // when the remaining path is empty.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || ((st.st_mode & 022) != 0 && !(st.st_mode & S_ISVTX)))
      return false;
  }
  return true;
}
}  // namespace

std::string systemctlPath() {
  // The environment variable wins only if it names a file that passes the same test as the fixed
  // paths; otherwise it is ignored and the search goes on. An empty result means no usable
  // systemctl, which startThroughSystemd reports as ERROR_FILE_NOT_FOUND.
  if (const char* over = std::getenv("OVL_SYSTEMCTL"); over && rootOnlyPath(over)) return over;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (rootOnlyPath(p)) return p;
  return {};
}

std::optional<ServiceProcess> runningProcess(const std::string& name) {
  auto rec = detail::readStatusRecord(name);
  bool alive = false;
  const SERVICE_STATUS st = detail::effectiveStatus(rec, &alive);
  if (!rec || !alive || st.dwCurrentState == SERVICE_STOPPED) return std::nullopt;
  // The record keeps the start in clock ticks after boot.
  ServiceProcess p;
  p.pid = static_cast<int>(rec->pid);
  p.since = ovl::platform::startTicksToTime(rec->started);
  return p;
}

}  // namespace ovl::scm

using namespace ovl::scm;
using namespace ovl::scm::detail;

// Whether another service has display as its name or its display name (compared without regard to
// case), which Windows refuses for a new service.
static bool displayNameTaken(const std::string& display) {
  // If the services key cannot be opened there is nothing to clash with, and the answer is false.
  // A service without a DisplayName leaves shown empty, which matches nothing because
  // CreateServiceW passes a display name or, failing that, the service name.
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return false;
  const std::string want = lowerAscii(display);
  bool taken = false;
  for (DWORD i = 0; !taken; ++i) {
    char buf[512];
    DWORD len = sizeof buf;
    if (RegEnumKeyExA(root, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string key(buf, len);
    HKEY k = nullptr;
    std::string shown;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      shown = getString(k, "DisplayName");
      RegCloseKey(k);
    }
    taken = lowerAscii(key) == want || lowerAscii(shown) == want;
  }
  RegCloseKey(root);
  return taken;
}

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (lpDatabaseName && *lpDatabaseName && u8(lpDatabaseName) != "ServicesActive") {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Only the rights that change something need root; any user may connect with the others in order
  // to query.
  if ((dwDesiredAccess & kManagerWriteRights) && !isRoot()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return newHandle(OvlScHandle::Manager, {}, dwDesiredAccess);
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
  OvlScHandle mgr{};
  if (!checkedHandle(hSCManager, OvlScHandle::Manager, SC_MANAGER_CREATE_SERVICE, mgr)) return nullptr;
  std::string name = u8(lpServiceName);
  if (!validServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string image = u8(lpBinaryPathName);
  // A load-order tag is refused because none is assigned here. Masking out
  // SERVICE_INTERACTIVE_PROCESS rejects a type of 0 and also that flag standing alone without a
  // real service type.
  if (image.empty() || lpdwTagId ||
      (dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) == 0 || dwStartType > SERVICE_DISABLED ||
      dwErrorControl > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Tested before the display name, since displayNameTaken also compares with service names and
  // would otherwise report ERROR_DUPLICATE_SERVICE_NAME for a service that simply exists.
  if (findService(name)) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (displayNameTaken(lpDisplayName && *lpDisplayName ? u8(lpDisplayName) : name)) {
    SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
    return nullptr;
  }
  {
    // A deleted service whose process still runs holds on to its name until it ends.
    bool alive = false;
    effectiveStatus(readStatusRecord(name), &alive);
    if (alive) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return nullptr;
    }
  }
  HKEY k = nullptr;
  DWORD disp = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, &disp);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::string deps;
  if (lpDependencies) {
    // Rebuilds the caller's double-null-terminated list in UTF-8. "a" and "b" become a, 0, b, 0,
    // and the null added after the loop closes the list. No dependencies leave only that one null,
    // which is why the value is written only when the size is above 1.
    for (LPCWSTR p = lpDependencies; *p;) {
      std::u16string one(p);
      deps += ovl::platform::utf16ToUtf8(one);
      deps.push_back('\0');
      p += one.size() + 1;
    }
  }
  deps.push_back('\0');
  std::string display = lpDisplayName && *lpDisplayName ? u8(lpDisplayName) : name;
  std::string account = lpServiceStartName && *lpServiceStartName ? u8(lpServiceStartName) : "LocalSystem";
  // The password is not kept: services here run with the rights of whoever starts them.
  (void)lpPassword;
  // Each step runs only if those before it succeeded, so rc keeps the first error for the cleanup
  // below, and the key is closed on either path.
  if (rc == ERROR_SUCCESS) rc = setDword(k, "Type", dwServiceType);
  if (rc == ERROR_SUCCESS) rc = setDword(k, "Start", dwStartType);
  if (rc == ERROR_SUCCESS) rc = setDword(k, "ErrorControl", dwErrorControl);
  if (rc == ERROR_SUCCESS) rc = setString(k, "ImagePath", image, REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS) rc = setString(k, "DisplayName", display);
  if (rc == ERROR_SUCCESS) rc = setString(k, "ObjectName", account);
  if (rc == ERROR_SUCCESS && deps.size() > 1)
    rc = RegSetValueExA(k, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(deps.data()),
                        static_cast<DWORD>(deps.size()));
  if (rc == ERROR_SUCCESS && lpLoadOrderGroup && *lpLoadOrderGroup) rc = setString(k, "Group", u8(lpLoadOrderGroup));
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    // A half-written entry would look like a service that cannot start.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str());
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  // A record left by an earlier service of the same name must not describe this one.
  removeStatusRecord(name);
  SetLastError(ERROR_SUCCESS);
  return newHandle(OvlScHandle::Service, name, dwDesiredAccess);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  OvlScHandle mgr{};
  if (!checkedHandle(hSCManager, OvlScHandle::Manager, 0, mgr)) return nullptr;
  std::string name = u8(lpServiceName);
  if (!validServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The handle stores the database's spelling, not the caller's. Existence is tested before
  // rights, so an ordinary user asking for a missing service learns that it does not exist rather
  // than being denied access.
  auto real = findService(name);
  if (!real) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if ((dwDesiredAccess & kServiceWriteRights) && !isRoot()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return newHandle(OvlScHandle::Service, *real, dwDesiredAccess);
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  OvlScHandle h{};
  if (!checkedHandle(hService, OvlScHandle::Service, SERVICE_CHANGE_CONFIG, h)) return FALSE;
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!lpInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, serviceKeyPath(h.name).c_str(), 0, KEY_ALL_ACCESS, &k);
  // The handle outlived its registry key, so the service was deleted after the handle was opened.
  if (rc == ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  auto* d = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo);
  // A null description leaves the stored one alone and still succeeds; an empty string removes it,
  // and removing one that is not there counts as success.
  if (d->lpDescription) {
    if (*d->lpDescription) {
      rc = setString(k, "Description", u8(d->lpDescription));
    } else {
      rc = RegDeleteValueA(k, "Description");
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
  }
  RegCloseKey(k);
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

// Answered from the status record alone, without contacting the service or reading the registry,
// so a handle still works after its service was deleted.
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  OvlScHandle h{};
  if (!checkedHandle(hService, OvlScHandle::Service, SERVICE_QUERY_STATUS, h)) return FALSE;
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpServiceStatus = effectiveStatus(readStatusRecord(h.name));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Sends a stop request or answers an interrogation from the record. The caller's status is filled
// in before the state checks, so it also holds the current state when the call fails with, for
// example, ERROR_SERVICE_NOT_ACTIVE. After a stop, TRUE means that the signal was sent; the status
// is the one from before it, and the caller must poll for SERVICE_STOPPED.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  OvlScHandle h{};
  if (!checkedHandle(hService, OvlScHandle::Service, 0, h)) return FALSE;
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD need = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: need = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
    default:
      // 128 to 255 is the range for user-defined controls. They pass this check and the rights
      // check, but are then answered with ERROR_NOT_SUPPORTED like the other controls that are not
      // delivered.
      if (dwControl < 128 || dwControl > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      need = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(h.access & need)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto rec = readStatusRecord(h.name);
  bool alive = false;
  *lpServiceStatus = effectiveStatus(rec, &alive);
  if (!alive) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  const SERVICE_STATUS& s = *lpServiceStatus;
  if (dwControl == SERVICE_CONTROL_INTERROGATE) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (dwControl != SERVICE_CONTROL_STOP) {
    // Only stop travels to a service process here.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // A service that is starting or already stopping cannot take a stop. This is told apart from a
  // running service that does not accept stops, which gets ERROR_INVALID_SERVICE_CONTROL below.
  if (s.dwCurrentState != SERVICE_RUNNING && s.dwCurrentState != SERVICE_PAUSED) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  if (!(s.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  // The record was checked to belong to this very process a moment ago (pid and start time).
  if (::kill(rec->pid, SIGTERM) != 0) {
    // Any failure other than missing permission is taken to mean that the process ended between
    // the check and the signal.
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
  OvlScHandle h{};
  if (!checkedHandle(hService, OvlScHandle::Service, DELETE, h)) return FALSE;
  // Finding nothing means the service was already deleted, perhaps through another handle, while
  // this one stayed open.
  auto real = findService(h.name);
  if (!real) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, serviceKeyPath(*real).c_str());
  if (rc == ERROR_SUCCESS) rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, serviceKeyPath(*real).c_str());
  // The tree deletion may already have removed the key itself, leaving nothing for the second call
  // to find; that is the result wanted.
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // A running process keeps its record until it stops; a stopped service leaves nothing behind.
  bool alive = false;
  effectiveStatus(readStatusRecord(h.name), &alive);
  // Keeping the record of a live process lets handles that are still open query and stop it, and
  // lets CreateServiceW see that the name is still in use.
  if (!alive) {
    removeStatusRecord(h.name);
    ::unlink(journalPath(h.name).c_str());
    ::unlink((journalPath(h.name) + ".old").c_str());
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {
// Waits for a started process of the service to write its record; pid 0 takes any live process.
BOOL awaitRunningRecord(const std::string& name, pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kStartConnectTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto rec = readStatusRecord(name);
    // Any state will do, START_PENDING included: the record only has to belong to a live process.
    // The test matters for pid 0, where a stale record from an earlier run may still be there
    // while systemd starts the new process.
    if (rec && (pid == 0 || rec->pid == pid) && recordProcessAlive(*rec)) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // Ends the wait early when the process dies without leaving a usable record. With pid 0 there
    // is no process to watch, so that wait lasts until a record appears or the 30 seconds are
    // over.
    if (pid != 0 && !processStartTime(pid)) {
      SetLastError(ERROR_PROCESS_ABORTED);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return FALSE;
}

// A service that systemd manages is started by systemd, so that the process that runs is its own.
BOOL startThroughSystemd(const ServiceConfig& cfg) {
  std::string systemctl = systemctlPath();
  if (systemctl.empty() || !validSystemdUnit(cfg.systemdUnit)) {
    SetLastError(systemctl.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
    return FALSE;
  }
  pid_t child = ::fork();
  if (child < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (child == 0) {
    // Input and output go to /dev/null, while descriptor 2 is left alone so that messages from
    // systemctl still reach the caller's stderr.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // A blocked-signal mask survives exec. A service process has the stop signals blocked in its
    // threads, so a program it starts would inherit that unless the mask is emptied first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(systemctl.c_str(), systemctl.c_str(), "start", "--", cfg.systemdUnit.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  // Retried because a signal handled in this process can interrupt the wait, and st would then
  // hold no result.
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    SetLastError(ERROR_PROCESS_ABORTED);
    return FALSE;
  }
  // systemctl gives no pid, so any live process that has written this service's record is
  // accepted.
  return awaitRunningRecord(cfg.name, 0);
}
}  // namespace

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  OvlScHandle h{};
  if (!checkedHandle(hService, OvlScHandle::Service, SERVICE_START, h)) return FALSE;
  auto cfg = readServiceConfig(h.name);
  if (!cfg) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (cfg->start == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  bool alive = false;
  effectiveStatus(readStatusRecord(h.name), &alive);
  if (alive) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // Taken after the disabled and already-running checks, so these apply to services under systemd
  // too. ImagePath is not used on this route.
  if (!cfg->systemdUnit.empty()) return startThroughSystemd(*cfg);
  std::vector<std::string> argv = splitCommandLine(cfg->imagePath);
  // The program must be an absolute path: execv does not search PATH, and the child changes to "/"
  // before it runs.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return FALSE;
  }
  if (!prepareStateDir()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string out = outputPath(h.name);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int pipefd[2];
  // Carries two messages from the grandchild: its pid, then errno if exec fails. Close-on-exec
  // makes a successful exec shut the write end, so the second read below gets end of file instead
  // of an error code.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  pid_t first = ::fork();
  if (first < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (first == 0) {
    // Detached: a session of its own, and a grandchild so that it is nobody's child but init's.
    ::close(pipefd[0]);
    ::setsid();
    pid_t second = ::fork();
    // The middle process exits at once, so the waitpid below returns quickly and the service is
    // adopted elsewhere, leaving no zombie for this process to collect. If the second fork fails,
    // no pid is ever written and the parent sees gotPid as false.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    pid_t self = ::getpid();
    (void)!::write(pipefd[1], &self, sizeof self);
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (in >= 0) ::dup2(in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // Drops descriptors inherited from the caller, but keeps the pipe, which must stay open to
    // report a failed exec.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipefd[1]) ::close(fd);
    if (::chdir("/") != 0) {
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(cargv[0], cargv.data());
    // Saved at once, since the write that follows may change errno.
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int st = 0;
  ::waitpid(first, &st, 0);
  pid_t child = 0;
  // The parent has closed its own write end by now; otherwise the second read would never see end
  // of file and would block after a successful start.
  bool gotPid = ::read(pipefd[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  int execErr = 0;
  ssize_t n = ::read(pipefd[0], &execErr, sizeof execErr);
  ::close(pipefd[0]);
  if (!gotPid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // A full int means exec failed with that errno; a read of 0 bytes means the program is running.
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    SetLastError(execErr == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Wait for the dispatcher of the new process to write its record.
  return awaitRunningRecord(h.name, child);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  std::lock_guard<std::mutex> g(g_handlesLock);
  // Erasing doubles as the validity check: a second close of the same handle finds nothing to
  // erase and fails instead of deleting twice. Closing a handle does not affect the service
  // itself.
  if (!hSCObject || !liveHandles().erase(hSCObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete hSCObject;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
