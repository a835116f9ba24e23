// ovlctl status: the service at a glance, for an operator. It reads only what root alone can write
// (the machine hive, the service's status record, its data folder), opens the database for reading
// only, and starts, creates and connects to nothing.
//
// Each part below adds its facts to a Report: a line of the text form and a member of the JSON form
// together, so that the two forms say the same. One more fact is one more add() in its part.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/com/localserver.h"
#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/core/timetext.h"
#include "platform/core/userid.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"
#include "service/OvalithIds.h"
#include "servicelog/servicelog.h"
#include "store/CSQLite.h"
#include "store/OvDatabase.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"
#include "tools/ovlctl/json.h"
#include "tools/ovlctl/loopbackport.h"
#include "upload/RequestRecord.h"
#include "upload/ServerUrl.h"

namespace {

using ovlctl::Json;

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
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the test for control characters, so UTF-8 names would be escaped. As it is they go through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // Two digits, high half first: byte 0x1b becomes \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Report {
 public:
  // One fact: its lines of text (each ended here) and its member of the JSON object.
  void add(const std::string& key, Json value, const std::string& text) {
    json_.set(key, std::move(value));
    if (!text.empty()) text_ += text + "\n";
  }
  bool print(bool asJson) const {
    std::fputs(asJson ? json_.dump().c_str() : text_.c_str(), stdout);
    return std::fflush(stdout) == 0;
  }

 private:
  Json json_ = Json::object();
  std::string text_;
};

// State, pid and start of the service entry; the pid of its process when it runs, else 0.
int addService(Report& r) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  const std::u16string name = ovl::platform::utf8ToUtf16(kServiceName);
  SC_HANDLE svc = scm ? OpenServiceW(scm, ovl::platform::wide(name), SERVICE_QUERY_STATUS) : nullptr;
  const DWORD openError = svc ? 0 : GetLastError();
  SERVICE_STATUS st{};
  const bool queried = svc && QueryServiceStatus(svc, &st);
  const DWORD queryError = queried ? 0 : GetLastError();
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  Json j = Json::object();
  j.set("name", kServiceName);
  if (!queried) {
    const DWORD error = openError ? openError : queryError;
    const bool missing = error == ERROR_SERVICE_DOES_NOT_EXIST;
    j.set("installed", !missing).set("state", nullptr).set("pid", nullptr).set("since", nullptr);
    j.set("exit_code", nullptr).set("error", missing ? Json() : Json(ovlctl::win32Text(error)));
    r.add("service", std::move(j),
          std::string("Service: ") + kServiceName + (missing ? " is " : " cannot be queried: ") +
              ovlctl::win32Text(error));
    return 0;
  }
  std::string line = std::string("Service: ") + kServiceName + " " + ovl::scm::stateName(st.dwCurrentState);
  const auto process = ovl::scm::runningProcess(kServiceName);
  j.set("installed", true).set("state", ovl::scm::stateName(st.dwCurrentState));
  if (process) {
    line += ", pid " + std::to_string(process->pid);
    if (process->since > 0) line += ", since " + localTime(process->since);
    j.set("pid", process->pid).set("since", process->since > 0 ? Json(process->since) : Json());
  } else {
    j.set("pid", nullptr).set("since", nullptr);
    if (st.dwWin32ExitCode) line += ", exit code " + std::to_string(st.dwWin32ExitCode);
  }
  j.set("exit_code", process ? Json() : Json(static_cast<long long>(st.dwWin32ExitCode))).set("error", nullptr);
  r.add("service", std::move(j), line);
  return process ? process->pid : 0;
}

// A plain COM local server of the class (started by activation, not as the service). Its pid, or 0.
int addLocalServer(Report& r, int servicePid) {
  const auto server = ovl::com::runningLocalServer(CLSID_Ovalith, servicePid);
  if (!server) {
    // While the service runs it is the class's server; the line would only say so again.
    r.add("local_server", nullptr, servicePid ? "" : "Local server: none running");
    return 0;
  }
  const long long since = server->since;
  Json j = Json::object();
  j.set("pid", server->pid).set("since", since > 0 ? Json(since) : Json());
  r.add("local_server", std::move(j),
        "Local server: pid " + std::to_string(server->pid) + (since > 0 ? ", since " + localTime(since) : "") +
            " (" + OVALITH_PROGID + " served by a plain COM local server, not the service)");
  return server->pid;
}

void addPort(Report& r) {
  const unsigned port = ovlctl::publishedPort();
  r.add("loopback_port", port ? Json(port) : Json(),
        port ? "Loopback port: 127.0.0.1:" + std::to_string(port)
             : std::string("Loopback port: none published (the log server is not listening)"));
}

bool exists(const std::string& path, bool folder) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

void addPath(Report& r, const std::string& key, const std::string& label, const std::string& path, bool folder) {
  const bool there = exists(path, folder);
  Json j = Json::object();
  j.set("path", path).set("exists", there);
  r.add(key, std::move(j), label + ": " + path + (there ? "" : " (does not exist)"));
}

// The data folder, database and log; returns the database's path.
std::string addFolders(Report& r) {
  // The service runs as root: the folder is the one root would find. Another user is shown where
  // it is looked for first.
  std::string folder = ovl::platform::callerIsAdministrator() ? findDataFolder() : std::string();
  if (folder.empty()) folder = primaryDataFolder();
  addPath(r, "data_folder", "Data folder", folder, true);
  addPath(r, "database", "Database", folder + "/tavrin_zel.db", false);
  addPath(r, "log", "Log", folder + "/zel_log.txt", false);
  return folder + "/tavrin_zel.db";
}

void addServer(Report& r) {
  std::string ignored;
  const ZEL::ServerSetting s = ZEL::resolveServerSetting(ignored);
  std::string url = s.url;
  if (s.port) url += " (port " + std::to_string(s.port) + ")";
  Json j = Json::object();
  j.set("url", s.url).set("port", s.port ? Json(s.port) : Json()).set("ignored_server_url",
                                                                      ignored.empty() ? Json() : Json(ignored));
  r.add("statistics_server", std::move(j),
        "Statistics server: " + url + (ignored.empty() ? "" : " (server_url " + ignored + " is no URL, ignored)"));
  const auto last = ZEL::readLastPost();
  r.add("last_successful_post", last ? Json(*last) : Json(),
        "Last successful post: " + (last ? localTime(*last) : std::string("none recorded")));
}

// The requests to the statistics server that failed, as the service records them.
void addFailures(Report& r) {
  const ZEL::RequestFailures f = ZEL::RequestRecord::read();
  if (f.last) {
    const ZEL::FailedRequest& l = *f.last;
    Json j = Json::object();
    j.set("what", ZEL::requestKindName(l.kind)).set("status", l.status ? Json(l.status) : Json());
    j.set("error", l.detail.empty() ? Json() : Json(l.detail)).set("time", l.time);
    std::string why = l.status ? "HTTP status " + std::to_string(l.status) : std::string();
    if (!l.detail.empty()) why += why.empty() ? l.detail : " (" + l.detail + ")";
    r.add("last_failed_request", std::move(j),
          std::string("Last failed request: ") + ZEL::requestKindName(l.kind) + ", " + why + ", at " +
              localTime(l.time));
  } else {
    r.add("last_failed_request", nullptr, "Last failed request: none recorded");
  }
  Json counts = Json::object();
  counts.set("posts", f.posts).set("strategy_fetches", f.fetches).set("probes", f.probes);
  r.add("failed_since_start", std::move(counts),
        "Failed since start: " + std::to_string(f.posts) + " posts, " + std::to_string(f.fetches) +
            " strategy fetches, " + std::to_string(f.probes) + " probes");
}

// What the bound on the tables' size deleted (oldest rows of a table above it), as the service
// keeps count in the registry.
void addTrimmed(Report& r) {
  std::int64_t since = 0, total = 0;
  if (!ZEL::OvDatabase::ReadTrimmed(since, total)) {
    r.add("deleted_by_table_bound", nullptr, "Deleted by the table bound: none recorded");
    return;
  }
  Json j = Json::object();
  j.set("since_start", static_cast<long long>(since)).set("in_all", static_cast<long long>(total));
  r.add("deleted_by_table_bound", std::move(j),
        "Deleted by the table bound: " + std::to_string(since) + " rows since start, " + std::to_string(total) +
            " in all");
}

// What waits to be uploaded of one application.
struct WaitingApp {
  std::string name, version;
  long long events = 0, actions = 0;
  long long oldest = 0, newest = 0;
  void add(long long rows, long long first, long long last, bool areEvents) {
    // An empty table has no smallest stamp, and the value read in its place must not become the
    // oldest. With rows, add(3, 100, 200, true) and then add(2, 50, 150, false) give 3 events, 2
    // actions, oldest 50 and newest 200.
    if (rows <= 0) return;
    (areEvents ? events : actions) += rows;
    if (oldest == 0 || first < oldest) oldest = first;
    if (last > newest) newest = last;
  }
};

// One application's line under "Waiting:" and its item of "applications".
std::pair<std::string, Json> waitingEntry(const WaitingApp& w, const std::pair<const char*, std::string>& app) {
  Json j = Json::object();
  j.set("name", w.name).set("version", w.version).set("events", w.events).set("actions", w.actions);
  j.set("oldest", w.oldest).set("newest", w.newest).set("app_strategy", app.first);
  return {"  " + quoted(w.name) + " version " + quoted(w.version) + ": " + std::to_string(w.events) + " events, " +
              std::to_string(w.actions) + " actions, oldest " + localTime(w.oldest) + ", newest " +
              localTime(w.newest) + "\n    APP strategy: " + app.second,
          std::move(j)};
}

// Rows, oldest and newest stamp of one query's single row.
bool countRows(CSQLite& db, const std::string& sql, long long& rows, long long& first, long long& last) {
  // The query must be an aggregate without "group by": SQLite then returns one row even for an
  // empty table, with a count of 0.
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

// Whether the APP strategy collects the applications of that name, as the service answers its
// clients: off the strategy it keeps in the database and, in the registry, whether that strategy came
// in the service's present run. Gives the JSON word and the line's text.
std::pair<const char*, std::string> collection(CSQLite& db, bool running, const std::string& name) {
  const bool received = running && ZEL::OvDatabase::ReadAppStrategyReceived();
  long long entries = 0;
  std::optional<ZEL::AppStrategyEntry> entry;
  if (hasTable(db, "AppStrategyTbl")) {
    auto count = db.Prepare("select count(*) from AppStrategyTbl");
    if (count->IsValid() && count->Step()) entries = count->GetInt64(0);
    // The last row of a name, as the service reads them.
    auto row = db.Prepare("select start from AppStrategyTbl where app_name = ?1 order by id desc limit 1");
    if (row->IsValid() && row->Bind(1, name) && row->Step())
      entry = ZEL::AppStrategyEntry{0, name, row->GetInt(0) != 0};
  }
  switch (ZEL::appCollection(received, static_cast<std::size_t>(entries), entry ? &*entry : nullptr)) {
    case ZEL::AppCollection::Collected: return {"collected", "collected"};
    case ZEL::AppCollection::NotCollected: return {"not collected", "not collected, its new reports are dropped"};
    case ZEL::AppCollection::Unknown: break;
  }
  return {"unknown", running ? "not known yet, none received since the service started"
                             : "not known, the service is not running"};
}

void addWaiting(Report& r, const std::string& dbPath, bool running) {
  auto unreadable = [&](const std::string& why) {
    Json j = Json::object();
    j.set("events", nullptr).set("actions", nullptr).set("applications", nullptr).set("error", why);
    r.add("waiting", std::move(j), "Waiting: " + why);
  };
  if (!exists(dbPath, false)) return unreadable("unknown, there is no database");
  CSQLite db;
  if (!db.OpenForReading(dbPath))
    return unreadable("the database cannot be read (" + db.ErrorMessage() + ")" +
                      (ovl::platform::callerIsAdministrator() ? "" : "; run ovlctl status as root"));
  db.SetBusyTimeout(ZEL::OvDatabase::kBusyTimeoutMs);
  using Key = std::tuple<std::string, std::string>;  // name, version
  std::map<Key, WaitingApp> apps;
  auto app = [&](const std::string& name, const std::string& version) -> WaitingApp& {
    WaitingApp& w = apps[{name, version}];
    w.name = name;
    w.version = version;
    return w;
  };
  const bool haveEvents = hasTable(db, "EventTbl"), haveApps = hasTable(db, "AppInfoTbl");
  auto events = db.Prepare(haveEvents ? "select name, version, count(*), min(timestamp), max(timestamp) from EventTbl "
                                        "group by name, version"
                                      : "select 1 where 0");
  while (events->IsValid() && events->Step())
    app(events->GetText(0), events->GetText(1)).add(events->GetInt64(2), events->GetInt64(3), events->GetInt64(4), true);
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
      app(infos->GetText(1), infos->GetText(2)).add(rows, first, last, false);
  }
  long long totalEvents = 0, totalActions = 0;
  std::string text;
  Json list = Json::array();
  for (const auto& [key, w] : apps) {
    totalEvents += w.events;
    totalActions += w.actions;
    if (w.events == 0 && w.actions == 0) continue;
    auto [line, item] = waitingEntry(w, collection(db, running, w.name));
    text += "\n" + line;
    list.push(std::move(item));
  }
  Json j = Json::object();
  j.set("events", totalEvents).set("actions", totalActions).set("applications", std::move(list)).set("error", nullptr);
  r.add("waiting", std::move(j),
        "Waiting: " + std::to_string(totalEvents) + " events, " + std::to_string(totalActions) + " actions" + text);
}

}  // namespace

int cmdStatus(const Args& args) {
  bool asJson = false;
  for (const std::string& a : args) {
    if (a == "--json" && !asJson)
      asJson = true;
    else
      return ovlctl::usageError("status", "", a == "--json" ? "--json once, please" : "unknown argument '" + a + "'");
  }
  Report r;
  const int servicePid = addService(r);
  const int localPid = addLocalServer(r, servicePid);
  addPort(r);
  const std::string dbPath = addFolders(r);
  addServer(r);
  addFailures(r);
  addTrimmed(r);
  addWaiting(r, dbPath, servicePid != 0);
  return r.print(asJson) && (servicePid || localPid) ? ovlctl::kOk : ovlctl::kNotThere;
}
