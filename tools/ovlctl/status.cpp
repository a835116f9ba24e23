// ovlctl status: the service at a glance, for an operator. It reads only what root alone can write
// (the machine hive, the service's status record, its data folder) and opens the database for
// reading only.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "platform/core/timetext.h"
#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"
#include "servicelog/servicelog.h"
#include "store/CSQLite.h"
#include "store/OvDatabase.h"
#include "sysinfo/Regkey.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"
#include "upload/ServerUrl.h"

namespace {

constexpr const char* kServiceName = "OVLService";

std::string localTime(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!ovl::platform::localTimeOf(t, tm)) return std::to_string(seconds);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// A name as an operator may read it: in double quotes, control characters and quotes escaped.
std::string quoted(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// State, pid and start; true when the service runs.
bool printService() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceW(scm, ovl::platform::utf8ToUtf16(kServiceName).c_str(), SERVICE_QUERY_STATUS)
                      : nullptr;
  const DWORD openError = svc ? 0 : GetLastError();
  SERVICE_STATUS st{};
  const bool queried = svc && QueryServiceStatus(svc, &st);
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  if (!queried) {
    std::printf("Service: %s %s%s\n", kServiceName,
                openError == ERROR_SERVICE_DOES_NOT_EXIST ? "is " : "cannot be queried: ",
                ovlctl::win32Text(openError ? openError : GetLastError()).c_str());
    return false;
  }
  std::printf("Service: %s %s", kServiceName, ovl::scm::stateName(st.dwCurrentState));
  auto process = ovl::scm::runningProcess(kServiceName);
  if (process) {
    std::printf(", pid %d", process->pid);
    if (process->since > 0) std::printf(", since %s", localTime(process->since).c_str());
  } else if (st.dwWin32ExitCode) {
    std::printf(", exit code %u", st.dwWin32ExitCode);
  }
  std::printf("\n");
  return process.has_value();
}

void printPort() {
  HKEY key = nullptr;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExA(key, "port", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS && type == REG_DWORD)
    std::printf("Loopback port: 127.0.0.1:%u\n", value);
  else
    std::printf("Loopback port: none published (the log server is not listening)\n");
}

void printServer() {
  std::string ignored;
  const ZEL::ServerSetting s = ZEL::resolveServerSetting(ignored);
  std::string url = s.url;
  if (s.port) url += " (port " + std::to_string(s.port) + ")";
  std::printf("Statistics server: %s%s\n", url.c_str(),
              ignored.empty() ? "" : (" (server_url " + ignored + " is no URL, ignored)").c_str());
  auto last = ZEL::readLastPost();
  std::printf("Last successful post: %s\n", last ? localTime(*last).c_str() : "none recorded");
}

// What the bound on the tables' size deleted (oldest rows of a table above it), as the service
// keeps count in the registry.
void printTrimmed() {
  std::int64_t since = 0, total = 0;
  if (ZEL::OvDatabase::ReadTrimmed(since, total))
    std::printf("Deleted by the table bound: %lld rows since start, %lld in all\n", static_cast<long long>(since),
                static_cast<long long>(total));
  else
    std::printf("Deleted by the table bound: none recorded\n");
}

struct Waiting {
  long long events = 0, actions = 0;
  long long oldest = 0, newest = 0;
  void add(long long rows, long long first, long long last, bool areEvents) {
    if (rows <= 0) return;
    (areEvents ? events : actions) += rows;
    if (oldest == 0 || first < oldest) oldest = first;
    if (last > newest) newest = last;
  }
};

// Rows, oldest and newest stamp of one query's single row.
bool countRows(CSQLite& db, const std::string& sql, long long& rows, long long& first, long long& last) {
  auto st = db.Prepare(sql);
  if (!st->IsValid() || !st->Step()) return false;
  rows = st->GetInt64(0);
  first = st->GetInt64(1);
  last = st->GetInt64(2);
  return true;
}

// Asked first, so that no statement of this tool fails on a missing table: a failing statement
// would be written to the service's log.
bool hasTable(CSQLite& db, const std::string& name) {
  auto st = db.Prepare("select 1 from sqlite_master where type='table' and name=?1");
  return st->IsValid() && st->Bind(1, name) && st->Step();
}

void printWaiting(const std::string& dbPath) {
  CSQLite db;
  if (!db.OpenForReading(dbPath)) {
    std::printf("Waiting: the database cannot be read (%s)%s\n", db.ErrorMessage().c_str(),
                ::geteuid() == 0 ? "" : "; run ovlctl status as root");
    return;
  }
  db.SetBusyTimeout(ZEL::OvDatabase::kBusyTimeoutMs);
  using Key = std::tuple<std::string, std::string>;  // name, version
  std::map<Key, Waiting> apps;
  const bool haveEvents = hasTable(db, "EventTbl"), haveApps = hasTable(db, "AppInfoTbl");
  auto events = db.Prepare(haveEvents ? "select name, version, count(*), min(timestamp), max(timestamp) from EventTbl "
                                        "group by name, version"
                                      : "select 1 where 0");
  while (events->IsValid() && events->Step())
    apps[{events->GetText(0), events->GetText(1)}].add(events->GetInt64(2), events->GetInt64(3), events->GetInt64(4),
                                                      true);
  auto infos = db.Prepare(haveApps ? "select appId, name, version from AppInfoTbl order by id" : "select 1 where 0");
  while (infos->IsValid() && infos->Step()) {
    const std::string appId = infos->GetText(0);
    std::string table = ZEL::OvDatabase::ActionTableNameOn(db, appId);
    if (!hasTable(db, table)) continue;
    std::string quotedTable = "\"";
    for (char c : table) quotedTable += c == '"' ? std::string("\"\"") : std::string(1, c);
    quotedTable += "\"";
    long long rows = 0, first = 0, last = 0;
    if (countRows(db, "select count(*), min(timestamp), max(timestamp) from " + quotedTable, rows, first, last))
      apps[{infos->GetText(1), infos->GetText(2)}].add(rows, first, last, false);
  }
  long long totalEvents = 0, totalActions = 0;
  for (const auto& [key, w] : apps) {
    totalEvents += w.events;
    totalActions += w.actions;
  }
  std::printf("Waiting: %lld events, %lld actions\n", totalEvents, totalActions);
  for (const auto& [key, w] : apps) {
    if (w.events == 0 && w.actions == 0) continue;
    std::printf("  %s version %s: %lld events, %lld actions, oldest %s, newest %s\n",
                quoted(std::get<0>(key)).c_str(), quoted(std::get<1>(key)).c_str(), w.events, w.actions,
                localTime(w.oldest).c_str(), localTime(w.newest).c_str());
  }
}

}  // namespace

int cmdStatus(const Args& args) {
  if (!args.empty()) return ovlctl::usageError("status", "", "status takes no arguments");
  const bool running = printService();
  printPort();
  // The service runs as root: its data folder is the one root resolves. Another user is shown
  // where it is first looked for.
  const std::string folder = ::geteuid() == 0 ? getDataFolder() : ovl::platform::commonAppDataDir() + "/Tavrin/ZEL/3.0";
  std::printf("Data folder: %s\n", folder.c_str());
  std::printf("Database: %s/tavrin_zel.db\n", folder.c_str());
  std::printf("Log: %s/zel_log.txt\n", folder.c_str());
  printServer();
  printTrimmed();
  printWaiting(folder + "/tavrin_zel.db");
  return std::fflush(stdout) == 0 && running ? ovlctl::kOk : ovlctl::kNotThere;
}
