#include "store/OvDatabase.h"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/log/servicelog.h"
#include "store/OvDatabase_test.h"
#include "sysinfo/Regkey.h"

namespace ZEL {

namespace {

constexpr const char* kDbFileName = "tavrin_zel.db";
constexpr const char* kLocalInfoTbl = "LocalInfoTbl";
constexpr const char* kEventTbl = "EventTbl";
constexpr const char* kAppInfoTbl = "AppInfoTbl";
constexpr const char* kAppStrategyTbl = "AppStrategyTbl";
constexpr const char* kAppFilterTbl = "AppFilterTbl";
constexpr size_t kRegTextMax = 1024;

std::mutex g_instanceLock;
std::atomic<OvDatabase*> g_instance{nullptr};

// A table name as an SQL identifier: in double quotes, a double quote inside doubled. A name
// holding a NUL cannot be written whole into the SQL text, so it names no table.
bool quoteIdent(const std::string& name, std::string& out) {
  if (name.find('\0') != std::string::npos) return false;
  out.clear();
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return true;
}

std::int64_t localClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Reads a REG_SZ value of the service key; empty when the key or the value cannot be read.
std::string readRegText(const char* valueName) {
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return {};
  char buf[kRegTextMax] = {};
  ULONG n = sizeof buf;
  if (key.QueryStringValue(valueName, buf, &n) != ERROR_SUCCESS) return {};
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

// Writes a REG_SZ value of the service key; the key is opened, never created.
void writeRegText(const char* valueName, const std::string& text) {
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return;
  key.SetStringValue(valueName, text.c_str());
}

std::string newGuid() {
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

OvDatabase* OvDatabase::GetInstance() {
  OvDatabase* db = g_instance.load(std::memory_order_acquire);
  if (db != nullptr) return db;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  db = g_instance.load(std::memory_order_relaxed);
  if (db == nullptr) {
    // Left alive to the end of the process: threads of other objects may still use it while
    // the process exits.
    std::string folder = getDataFolder();
    // No data folder at all: no file name, so the database counts as one that cannot be opened.
    db = new OvDatabase(folder.empty() ? std::string() : folder + "/" + kDbFileName);
    g_instance.store(db, std::memory_order_release);
  }
  return db;
}

void resetOvDatabaseForTest() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  delete g_instance.exchange(nullptr);
}

OvDatabase::OvDatabase(const std::string& path, int busyTimeoutMs) {
  writeLog(2, "Start to init Db.");
  // An empty path would make SQLite open a private temporary database. A file that is not a
  // database is set aside (kept) and a new one made; only a database that cannot be had at all ends
  // the process, saying why in the log and on standard error.
  std::string aside;
  m_db.SetBusyTimeout(busyTimeoutMs);
  if (path.empty() || !m_db.Open(path) || !m_db.SetAsideIfDamaged(aside)) {
    std::string why = path.empty() ? std::string("no data folder to hold it") : m_db.ErrorMessage();
    writeLog(5, "%s", "Can't open database:");
    writeLog(5, "%s: %s", path.c_str(), why.c_str());
    std::fprintf(stderr, "Can't open database: %s: %s\n", path.c_str(), why.c_str());
    std::fflush(nullptr);
    // Other threads may be running; static destructors must not race them.
    std::_Exit(-1);
  }
  if (m_db.IsReadOnly())
    writeLog(4, "The database %s can only be read: %s", path.c_str(), "every write to it will fail.");

  if (TableExists(kLocalInfoTbl))
    checkDeviceGuid();
  else
    CreateLocalInfoTbl();
  if (!TableExists(kEventTbl)) CreateEventTbl();
  if (!TableExists(kAppInfoTbl)) CreateAppInfoTbl();
  if (!TableExists(kAppStrategyTbl)) CreateAppStrategyTbl();
  if (TableExists(kAppFilterTbl)) DropTable(kAppFilterTbl);
  writeLog(2, "Init Db done.");

  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_sysInfo.language_id = -1;
    m_sysInfo.timezone = 13;
  }
  LoadTimeShift();
}

OvDatabase::~OvDatabase() = default;

void OvDatabase::checkDeviceGuid() {
  std::string regGuid = readRegText("guid");
  if (regGuid.empty()) writeLog(3, "%s", "Read guid from Reg failed.");

  auto st = m_db.Prepare(std::string("select * from ") + kLocalInfoTbl);
  if (st->Step()) {
    std::string devid = st->GetText(0);
    int columns = st->ColumnCount();
    st.reset();  // a table cannot be dropped while a statement reads it
    if (!devid.empty() && regGuid.empty())
      writeRegText("guid", devid);
    else if (devid.empty() && regGuid.empty())
      writeRegText("guid", newGuid());
    if (columns != 2) {
      DropTable(kLocalInfoTbl);
      CreateLocalInfoTbl();
    }
    return;
  }
  st.reset();
  if (TableExists(kLocalInfoTbl)) {
    DropTable(kLocalInfoTbl);
    CreateLocalInfoTbl();
  }
  if (regGuid.empty()) writeRegText("guid", newGuid());
  writeLog(2, "%s", "Create Localinfo record done.");
}

// ---- schema ----

bool OvDatabase::TableExists(const std::string& name) {
  auto st = m_db.Prepare("select count(*) from sqlite_master where type='table' and name=?");
  if (!st->Bind(1, name) || !st->Step()) return false;
  return st->GetInt(0) > 0;
}

bool OvDatabase::createTable(const std::string& name, const char* columns) {
  return m_db.Execute("create table " + name + columns);
}

bool OvDatabase::CreateLocalInfoTbl() {
  return createTable(kLocalInfoTbl, "(devid TEXT primary key,  checksum TEXT)");
}

bool OvDatabase::CreateEventTbl() {
  return createTable(kEventTbl,
                     "(id INTEGER primary key autoincrement, type INTEGER, name TEXT, version TEXT, "
                     "timestamp INTEGER, metrics INTEGER)");
}

bool OvDatabase::CreateAppInfoTbl() {
  return createTable(kAppInfoTbl,
                     "(id INTEGER  primary key autoincrement, appId TEXT unique , name TEXT, version TEXT)");
}

bool OvDatabase::CreateAppStrategyTbl() {
  return createTable(kAppStrategyTbl,
                     "(id INTEGER primary key autoincrement, app_id INTEGER, app_name TEXT, start INTEGER)");
}

bool OvDatabase::CreateActionTable(const std::string& appId) {
  std::string table;
  if (!quoteIdent(appId, table)) return false;
  std::lock_guard<std::mutex> lock(m_tableLock);
  return createTable(table,
                     "(id INTEGER primary key autoincrement, type INTEGER, key TEXT, count INTEGER, "
                     "data TEXT, timestamp INTEGER)");
}

bool OvDatabase::DropTable(const std::string& name) {
  std::string table;
  if (!quoteIdent(name, table)) return false;
  return m_db.Execute("drop table " + table);
}

bool OvDatabase::DropAppStrategyTbl() { return DropTable(kAppStrategyTbl); }

// ---- generic row access ----

bool OvDatabase::countQuery(const std::string& sql, int& count) {
  auto st = m_db.Prepare(sql);
  if (!st->Step()) return false;
  count = st->GetInt(0);
  return true;
}

bool OvDatabase::CountRows(const std::string& table, int& count) {
  std::string t;
  if (!quoteIdent(table, t)) return false;
  return countQuery("select count(*) from " + t, count);
}

std::unique_ptr<CStatement> OvDatabase::SelectAll(const std::string& table) {
  std::string t;
  if (!quoteIdent(table, t)) return m_db.Prepare("");
  // rowid: the id of the tables that have one, and the insertion order of LocalInfoTbl.
  return m_db.Prepare("select * from " + t + " order by rowid asc");
}

std::unique_ptr<CStatement> OvDatabase::SelectBatch(const std::string& table, int skip) {
  std::string t;
  if (!quoteIdent(table, t)) return m_db.Prepare("");
  if (skip < 0) skip = 0;
  return m_db.Prepare("select * from " + t + " order by id asc limit " + std::to_string(kBatchRows) +
                      " offset " + std::to_string(skip));
}

bool OvDatabase::deleteOldestLocked(const std::string& table, int n) {
  // A negative limit would mean "no limit" to SQLite and empty the table.
  if (n <= 0) return true;
  std::string t;
  if (!quoteIdent(table, t)) return false;
  return m_db.Execute("delete from " + t + " where id in (select id from " + t +
                      " order by id asc limit " + std::to_string(n) + ")");
}

bool OvDatabase::DeleteOldest(const std::string& table, int n) { return deleteOldestLocked(table, n); }

// ---- device record ----

bool OvDatabase::ReadLocalInfoChecksum(std::string& checksum) {
  auto st = SelectAll(kLocalInfoTbl);
  if (!st->Step()) return false;
  checksum = st->GetText(1);
  return true;
}

bool OvDatabase::InsertLocalInfo(const std::string& checksum) {
  auto st = m_db.Prepare(std::string("insert into ") + kLocalInfoTbl + "(devid, checksum) values(?, ?)");
  return st->Bind(1, GetDeviceId()) && st->Bind(2, checksum) && st->Execute();
}

bool OvDatabase::ClearLocalInfo() {
  int count = 0;
  if (!CountRows(kLocalInfoTbl, count) || count == 0) return true;
  return m_db.Execute(std::string("delete from ") + kLocalInfoTbl);
}

// ---- applications ----

bool OvDatabase::InsertAppInfo(const AppInfo& info) {
  auto st = m_db.Prepare(std::string("insert into ") + kAppInfoTbl + "(appId, name, version) values(?, ?, ?)");
  return st->Bind(1, info.appId) && st->Bind(2, info.name) && st->Bind(3, info.version) && st->Execute();
}

AppInfo OvDatabase::GetAppInfo(const std::string& appId) {
  AppInfo info;
  auto st = m_db.Prepare(std::string("select * from ") + kAppInfoTbl + " where appId=? order by id asc");
  if (st->Bind(1, appId) && st->Step()) {
    info.appId = st->GetText(1);
    info.name = st->GetText(2);
    info.version = st->GetText(3);
  }
  return info;
}

std::string OvDatabase::GetAppIds() {
  // Table order: without the order clause SQLite may read the unique index, sorted by app id.
  auto st = m_db.Prepare(std::string("SELECT appId FROM ") + kAppInfoTbl + " order by id asc");
  std::string ids;
  while (st->Step()) {
    ids += st->GetText(0);
    ids += ';';
  }
  return ids;
}

bool OvDatabase::DeleteAppInfo(const std::string& appId) {
  auto st = m_db.Prepare(std::string("delete from ") + kAppInfoTbl + " where appId=?");
  return st->Bind(1, appId) && st->Execute();
}

// ---- events ----

bool OvDatabase::InsertEvent(const EventItem& item) {
  std::lock_guard<std::mutex> lock(m_eventLock);
  auto st = m_db.Prepare(std::string("insert into ") + kEventTbl +
                         "(type, name, version, timestamp, metrics) values(?, ?, ?, ?, ?)");
  return st->Bind(1, item.type) && st->Bind(2, item.name) && st->Bind(3, item.version) &&
         st->Bind(4, Now()) && st->Bind(5, item.metrics ? 1 : 0) && st->Execute();
}

bool OvDatabase::CountEvents(int& count) { return CountRows(kEventTbl, count); }

std::unique_ptr<CStatement> OvDatabase::SelectEvents() { return SelectAll(kEventTbl); }

bool OvDatabase::DeleteEvents(int n) {
  std::lock_guard<std::mutex> lock(m_eventLock);
  return deleteOldestLocked(kEventTbl, n);
}

// ---- actions ----

bool OvDatabase::InsertAction(const ActionItem& item) {
  std::string table;
  if (!quoteIdent(item.appId, table)) return false;
  std::lock_guard<std::mutex> lock(m_actionLock);
  auto st = m_db.Prepare("insert into " + table + "(type, key, count, data, timestamp) values(?, ?, ?, ?, ?)");
  return st->Bind(1, item.type) && st->Bind(2, item.key) && st->Bind(3, item.count) &&
         st->Bind(4, item.data) && st->Bind(5, Now()) && st->Execute();
}

bool OvDatabase::DeleteActions(const std::string& appId, int n) {
  std::lock_guard<std::mutex> lock(m_actionLock);
  return deleteOldestLocked(appId, n);
}

// ---- application strategy ----

bool OvDatabase::InsertAppStrategy(const AppStrategyEntry& entry) {
  auto st = m_db.Prepare(std::string("insert into ") + kAppStrategyTbl +
                         "(app_id, app_name, start) values(?, ?, ?)");
  return st->Bind(1, entry.appId) && st->Bind(2, entry.appName) && st->Bind(3, entry.start ? 1 : 0) &&
         st->Execute();
}

bool OvDatabase::CountAppStrategies(int& count) { return CountRows(kAppStrategyTbl, count); }

std::unique_ptr<CStatement> OvDatabase::SelectAppStrategies() { return SelectAll(kAppStrategyTbl); }

// ---- transactions ----

bool OvDatabase::Begin() { return m_db.Execute("begin"); }
bool OvDatabase::Commit() { return m_db.Execute("commit"); }
bool OvDatabase::Rollback() { return m_db.Execute("rollback"); }

// ---- time ----

std::int64_t OvDatabase::Now() const { return localClock() + m_timeShift.load(); }

void OvDatabase::SetTimeShift(std::int64_t serverTime) {
  std::int64_t shift = serverTime - localClock();
  m_timeShift.store(shift);
  writeLog(2, "Time shift: %ld", static_cast<long>(shift));
  SaveTimeShift();
}

void OvDatabase::AdjustTimeShift(std::int64_t delta) {
  m_timeShift.fetch_add(delta);
  SaveTimeShift();
}

void OvDatabase::SaveTimeShift() { writeRegText("shift", std::to_string(m_timeShift.load())); }

bool OvDatabase::LoadTimeShift() {
  std::string text = readRegText("shift");
  if (text.empty()) return false;
  try {
    m_timeShift.store(boost::lexical_cast<std::int64_t>(text));
    return true;
  } catch (const boost::bad_lexical_cast& e) {
    m_timeShift.store(0);
    writeLog(3, "lexical_cast error: [%s].", e.what());
    return false;
  }
}

// ---- device id and description ----

std::string OvDatabase::GetDeviceId() const {
  std::lock_guard<std::mutex> lock(m_infoLock);
  return m_devId;
}

void OvDatabase::SetDeviceId(const std::string& devId) {
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_devId = devId;
}

SysInfo OvDatabase::GetSysInfo() const {
  std::lock_guard<std::mutex> lock(m_infoLock);
  return m_sysInfo;
}

void OvDatabase::SetSysInfo(const SysInfo& info) {
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_sysInfo = info;
}

}  // namespace ZEL
