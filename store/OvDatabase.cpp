#include "store/OvDatabase.h"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "servicelog/servicelog.h"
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
std::atomic<void (*)(const std::string&)> g_fatalReporter{nullptr};

// Why there is no data folder at all: its usual place, and why this user cannot write there (the
// fallbacks under APPDATA and TEMP failed too).
std::string whyNoDataFolder() {
  const std::string folder = ovl::platform::commonAppDataDir() + "/Tavrin/ZEL/3.0";
  std::string reason = ovl::platform::whyNotWritable(folder);
  if (reason.empty()) reason = "it is no folder of this user's own that only it may write";
  return "no data folder to hold it: " + folder + " cannot be used (" + reason + "), nor can the APPDATA or TEMP folders";
}

// A table name as an SQL identifier: in double quotes, a double quote inside doubled. A name
// holding a NUL cannot be written whole into the SQL text, so it names no table.
bool quoteIdent(const std::string& name, std::string& out) {
  if (name.find('\0') != std::string::npos) return false;
  out.clear();
  out.reserve(name.size() + 2);
  out.push_back('"');
  // The name a"b becomes "a""b"; in quotes, an id such as x#1 or select is also one plain
  // identifier.
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return true;
}

// Result of this thread's last write. Being per thread, it can be asked for after the lock is
// released without showing another thread's failure.
thread_local int t_lastWriteRc = SQLITE_OK;

// Reads a REG_SZ value of the service key; empty when the key or the value cannot be read.
std::string readRegText(const char* valueName) {
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return {};
  char buf[kRegTextMax] = {};
  ULONG n = sizeof buf;
  if (key.QueryStringValue(valueName, buf, &n) != ERROR_SUCCESS) return {};
  // Ends a value that fills the whole buffer, so at most 1023 characters are returned.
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
  // Looked at again under the lock: two threads may both have seen null above, and only one may
  // open the file.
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

void OvDatabase::SetFatalReporter(void (*report)(const std::string& why)) { g_fatalReporter.store(report); }

// The next GetInstance opens the database anew. No thread may still use a pointer it got earlier,
// since the object is deleted here.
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
    std::string why = path.empty() ? whyNoDataFolder() : m_db.ErrorMessage();
    writeLog(5, "%s", "Can't open database:");
    writeLog(5, "%s: %s", path.c_str(), why.c_str());
    const std::string text = "Can't open database: " + (path.empty() ? why : path + ": " + why);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    if (auto report = g_fatalReporter.load()) report(text);
    // Other threads may be running; static destructors must not race them.
    std::_Exit(-1);
  }
  if (m_db.IsReadOnly())
    writeLog(4, "The database %s can only be read: %s", path.c_str(), "every write to it will fail.");
  // Write-ahead logging with full syncs: every commit survives a power cut, a commit costs about a
  // third of a rollback-journal commit, and readers (the sqlite3 shell) never block the writers.
  m_db.Execute("PRAGMA journal_mode=WAL");
  m_db.Execute("PRAGMA synchronous=FULL");
  // Checkpoints every 100 pages and a log cut back to 512 KiB after them keep the log small: it
  // only grows between checkpoints, and on a disk that fills up its room is what lets writing
  // resume once space is freed.
  m_db.Execute("PRAGMA wal_autocheckpoint=100");
  m_db.Execute("PRAGMA journal_size_limit=524288");
  if (getenv("EXP_SD")) m_db.Execute(std::string("PRAGMA secure_delete=") + getenv("EXP_SD"));
  if (getenv("EXP_CK")) m_db.Execute(std::string("PRAGMA wal_autocheckpoint=") + getenv("EXP_CK"));

  if (TableExists(kLocalInfoTbl))
    checkDeviceGuid();
  else
    CreateLocalInfoTbl();
  if (!TableExists(kEventTbl)) CreateEventTbl();
  if (!TableExists(kAppInfoTbl)) CreateAppInfoTbl();
  if (!TableExists(kAppStrategyTbl)) CreateAppStrategyTbl();
  if (TableExists(kAppFilterTbl)) DropTable(kAppFilterTbl);
  if (!m_accepted.open(path + "-accepted"))
    writeLog(4, "The file %s-accepted cannot be written: each upload message's rows are deleted at once.", path.c_str());
  m_acceptedPending = !applyAcceptedMark();
  writeLog(2, "Init Db done.");

  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_sysInfo.language_id = -1;
    m_sysInfo.timezone = 13;
  }
  LoadTimeShift();
  {
    // The total goes on from run to run; the count since start begins anew.
    std::lock_guard<std::mutex> lock(m_trimLock);
    m_trimmedTotal = std::max<std::int64_t>(0, std::strtoll(readRegText(kTrimmedValue).c_str(), nullptr, 10));
    writeRegText(kTrimmedSinceStartValue, "0");
  }
  writeRegText(kAppStrategyReceivedValue, "0");
}

OvDatabase::~OvDatabase() = default;

// Settles the registry guid and the layout of the device table. A guid in the registry is left
// alone; when it is missing, the devid of the first row is written back, so the device keeps its
// identity, and only without either is a new one made.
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
    // Another column count means another layout. Rebuilding loses the row, so its devid has been
    // copied to the registry first if the registry had none.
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
  // SQLite ignores ASCII case in table names, so the lookup does too: a file holding eventtbl
  // counts as having EventTbl. A failed query also gives false.
  auto st = m_db.Prepare("select count(*) from sqlite_master where type='table' and name=? collate nocase");
  if (!st->Bind(1, name) || !st->Step()) return false;
  return st->GetInt(0) > 0;
}

namespace {
// The casts are needed because tolower is undefined for negative char values, which bytes of UTF-8
// text can be.
bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Names an app id's table must not take: the fixed tables (also those only older files hold) and
// the names SQLite keeps for itself.
bool reservedName(const std::string& name) {
  for (const char* fixed : {kLocalInfoTbl, kEventTbl, kAppInfoTbl, kAppStrategyTbl, kAppFilterTbl})
    if (equalsNoCase(name, fixed)) return true;
  return name.size() >= 7 && equalsNoCase(name.substr(0, 7), "sqlite_");
}


// The id, "#" and its upper-case positions as a bit mask in hexadecimal, lowest positions first.
std::string markedName(const std::string& appId) {
  static const char kHex[] = "0123456789abcdef";
  std::string mark;
  // Four characters give one digit, the first being bit 0. In appOneX, O is bit 3 of the first
  // group (8) and X bit 2 of the second (4), giving appOneX#84, while appOnex gives appOnex#80.
  // Ids that differ only in case thus get names that differ even when case is ignored.
  for (size_t i = 0; i < appId.size(); i += 4) {
    int bits = 0;
    for (size_t j = 0; j < 4 && i + j < appId.size(); ++j)
      if (appId[i + j] >= 'A' && appId[i + j] <= 'Z') bits |= 1 << j;
    mark.push_back(kHex[bits]);
  }
  // SQLite refuses to create any table whose name begins with "sqlite_".
  const bool sqliteName = appId.size() >= 7 && equalsNoCase(appId.substr(0, 7), "sqlite_");
  // The leading # moves the name off the refused prefix: SQLITE_x becomes #SQLITE_x#f3.
  return (sqliteName ? "#" : "") + appId + "#" + mark;
}
}  // namespace

// Caches the name to save a query of sqlite_master per call. An entry holds only while no table
// comes or goes, so CreateActionTable and DropTable clear the cache.
std::string OvDatabase::ActionTableName(const std::string& appId) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto cached = m_tableNames.find(appId);
  if (cached != m_tableNames.end()) return cached->second;
  std::string table = ActionTableNameOn(m_db, appId);
  m_tableNames.emplace(appId, table);
  return table;
}

// Derives the name from the tables present. Abc and abc would be one table to SQLite, so when only
// Abc exists, the id abc gets abc#0 while the id Abc keeps its plain name.
std::string OvDatabase::ActionTableNameOn(CSQLite& db, const std::string& appId) {
  const std::string marked = markedName(appId);
  // Tables whose names SQLite takes for the id's: an exact match is the id's own table.
  bool own = false, other = false, ownMarked = false;
  auto st = db.Prepare("select name from sqlite_master where type='table' and (name=?1 collate nocase or name=?2)");
  if (st->Bind(1, appId) && st->Bind(2, marked)) {
    while (st->Step()) {
      std::string name = st->GetText(0);
      if (name == appId) own = true;
      else if (name == marked) ownMarked = true;
      else other = true;
    }
  }
  const bool reserved = reservedName(appId);
  // The id's own plain table comes first, so rows stored there stay reachable. A marked table
  // stays in use even after the clashing one has gone; a new id without a clash gets its plain
  // name.
  return !reserved && own ? appId : (reserved || ownMarked || other) ? marked : appId;
}

// ---- writes and transactions ----

int OvDatabase::LastWriteResult() { return t_lastWriteRc; }
void OvDatabase::SetLastWriteResult(int resultCode) { t_lastWriteRc = resultCode; }
std::string OvDatabase::ResultText(int resultCode) { return sqlite3_errstr(resultCode); }

bool OvDatabase::IsTransientFailure(int rc) {
  // The low byte of an extended code is the primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xFF is 10, SQLITE_IOERR. Constraint violations and SQL errors fall to the default.
  switch (rc & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// Takes no lock itself: callers hold m_txLock, or the statement could land inside another thread's
// transaction.
bool OvDatabase::write(CStatement& st) {
  bool ok = st.Execute();
  t_lastWriteRc = ok ? SQLITE_OK : st.ErrorCode();
  return ok;
}

bool OvDatabase::writeSql(const std::string& sql) {
  // Being recursive, the lock lets the thread that owns a transaction write inside it, while other
  // threads wait for its end.
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto st = m_db.Prepare(sql);
  return write(*st);
}

bool OvDatabase::writeTx(std::unique_ptr<CStatement>& st, const char* sql) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  // The statement is kept for later transactions and prepared again only when it has no handle.
  if (!st || !st->IsValid()) st = m_db.Prepare(sql);
  return write(*st);
}

// On success m_txLock is still held on return, and the same thread must call Commit or Rollback to
// release it; until then other threads' writes wait. SQLite has no nested begin, so a second Begin
// on the owning thread gives false and leaves the open transaction as it was.
bool OvDatabase::Begin() {
  m_txLock.lock();
  if (m_txOwner.load() == std::this_thread::get_id() || !writeTx(m_begin, "begin")) {
    m_txLock.unlock();  // a transaction already open on this thread, or "begin" failed
    return false;
  }
  m_txOwner.store(std::this_thread::get_id());
  return true;
}

bool OvDatabase::Commit() {
  // A thread without an open transaction must not reach the unlock below: releasing a mutex it
  // does not hold is undefined.
  if (m_txOwner.load() != std::this_thread::get_id()) return false;
  bool ok = writeTx(m_commit, "commit");
  int rc = t_lastWriteRc;
  // A commit that failed (SQLITE_BUSY, a full disk) may leave the transaction open.
  if (!ok && sqlite3_get_autocommit(m_db.Handle()) == 0) writeTx(m_rollback, "rollback");
  // The rollback has overwritten the code; this restores the one that says why the commit failed.
  t_lastWriteRc = rc;
  // Cleared before the unlock, since afterwards another thread may already have stored its own id.
  m_txOwner.store(std::thread::id());
  m_txLock.unlock();
  return ok;
}

// TRUNCATE copies the log into the database file and, when that completes, cuts the log to zero
// bytes.
bool OvDatabase::Checkpoint() { return writeSql("PRAGMA wal_checkpoint(TRUNCATE)"); }

bool OvDatabase::Close() {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  if (m_db.Handle() == nullptr) return true;
  // The kept statements first: a statement left open would keep the connection, and its log, alive.
  m_lastInsert = nullptr;
  m_lastInsertApp.clear();
  m_actionInserts.clear();
  m_eventInsert.reset();
  m_begin.reset();
  m_commit.reset();
  m_rollback.reset();
  // A reader's open transaction can hold the checkpoint back; it is waited for as a write would be.
  auto st = m_db.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  // The pragma answers a row: busy (1 when a reader kept it from finishing), log pages, pages moved.
  bool ok = st->Step() && st->GetInt(0) == 0;
  st.reset();
  if (!ok)
    writeLog(4, "The database %s could not be checkpointed at its close; its rows are also in %s-wal.",
             m_db.Path().c_str(), m_db.Path().c_str());
  m_db.Close();
  m_accepted.close();
  return ok;
}

bool OvDatabase::CloseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  OvDatabase* db = g_instance.load();
  return db == nullptr || db->Close();
}

bool OvDatabase::Rollback() {
  if (m_txOwner.load() != std::this_thread::get_id()) return false;
  // The lock is given up even when this fails, so a false result does not call for a second
  // Rollback.
  bool ok = writeTx(m_rollback, "rollback");
  m_txOwner.store(std::thread::id());
  m_txLock.unlock();
  return ok;
}

// The name goes into the SQL as it stands, so callers pass a fixed name or one that quoteIdent has
// quoted.
bool OvDatabase::createTable(const std::string& name, const char* columns) {
  return writeSql("create table " + name + columns);
}

// checkDeviceGuid relies on devid being first and on exactly two columns; with another count here
// it would rebuild the table at each start.
bool OvDatabase::CreateLocalInfoTbl() {
  return createTable(kLocalInfoTbl, "(devid TEXT primary key,  checksum TEXT)");
}

// With autoincrement a deleted id is not given out again, so a reader can use the last id it saw
// as its place for ReadEvents and DeleteEventsUpTo.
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
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::string table;
  if (!quoteIdent(ActionTableName(appId), table)) {
    t_lastWriteRc = SQLITE_MISUSE;
    return false;
  }
  std::lock_guard<std::mutex> lock(m_tableLock);
  m_tableNames.clear();  // a new table may change the name that another id's table gets
  // InsertAction uses this pointer without looking up the name, so it has to go together with the
  // cached names.
  m_lastInsert = nullptr;
  return createTable(table,
                     "(id INTEGER primary key autoincrement, type INTEGER, key TEXT, count INTEGER, "
                     "data TEXT, timestamp INTEGER)");
}

bool OvDatabase::DropTable(const std::string& name) {
  std::string table;
  if (!quoteIdent(name, table)) return false;
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  m_actionInserts.erase(name);  // finalized before its table goes
  m_passStatements.clear();
  m_tableNames.clear();
  m_lastInsert = nullptr;
  return writeSql("drop table " + table);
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

// skip counts rows from the oldest, not ids, so once rows are deleted the same skip lands further
// on.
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
  // The subquery picks the ids because SQLite takes a limit on delete itself only when built for
  // it. With ids 4, 5, 9 and n = 2, rows 4 and 5 go; an n above the row count empties the table.
  return writeSql("delete from " + t + " where id in (select id from " + t + " order by id asc limit " +
                  std::to_string(n) + ")");
}

CStatement* OvDatabase::passStatement(const std::string& sql) {
  auto it = m_passStatements.find(sql);
  if (it != m_passStatements.end()) return it->second.get();
  auto st = m_db.Prepare(sql);
  if (!st->IsValid()) {
    t_lastWriteRc = st->ErrorCode();
    return nullptr;
  }
  return m_passStatements.emplace(sql, std::move(st)).first->second.get();
}

// A pass deletes after every message it posted, each delete a commit of its own.
bool OvDatabase::deleteUpToLocked(const std::string& table, std::int64_t lastId) {
  if (lastId <= 0) return true;
  std::string t;
  if (!quoteIdent(table, t)) return false;
  CStatement* st = passStatement("delete from " + t + " where id <= ?");
  if (st == nullptr) return false;
  // Synced like every other commit: a delete a power cut undid would send its rows a second time.
  const bool ok = st->Bind(1, lastId) && write(*st);
  if (!ok) m_passStatements.erase("delete from " + t + " where id <= ?");  // prepared afresh next time
  return ok;
}

bool OvDatabase::MarkEventsAccepted(std::int64_t lastId) { return m_accepted.put(kEventTbl, lastId); }

bool OvDatabase::MarkActionsAccepted(const std::string& table, std::int64_t lastId) {
  return m_accepted.put(table, lastId);
}

bool OvDatabase::SettleAcceptedMark() {
  if (!m_acceptedPending) return true;
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  if (m_acceptedPending && applyAcceptedMark()) m_acceptedPending = false;
  return !m_acceptedPending;
}

bool OvDatabase::applyAcceptedMark() {
  bool unreadable = false;
  const std::optional<AcceptedMark::Mark> mark = m_accepted.read(unreadable);
  if (unreadable) {
    writeLog(4, "The file %s-accepted is not whole and is ignored: rows the server accepted after the last delete may "
             "be sent again.", m_db.Path().c_str());
    m_accepted.clear();
    return true;
  }
  if (!mark) return true;
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  int rows = 0;
  std::string t;
  // A table that is gone took its rows with it; the mark is about nothing any more.
  if (TableExists(mark->table) && quoteIdent(mark->table, t)) {
    auto st = m_db.Prepare("select count(*) from " + t + " where id <= ?");
    if (st->Bind(1, mark->lastId) && st->Step()) rows = st->GetInt(0);
    st.reset();
    if (rows > 0 && !deleteUpToLocked(mark->table, mark->lastId)) {
      // Kept, and tried again before each pass (SettleAcceptedMark) and at the next start.
      writeLog(4, "%d rows of %s that the server accepted before the last end could not be deleted: %s.", rows,
               mark->table.c_str(), ResultText(LastWriteResult()).c_str());
      return false;
    }
    if (rows > 0)
      writeLog(3, "%d rows of %s that the server accepted before the last end were deleted.", rows,
               mark->table.c_str());
  }
  // Cleared once applied: a table dropped and made again later starts its ids anew.
  m_accepted.clear();
  return true;
}

bool OvDatabase::trimLocked(const std::string& table, int above, int to, int& deleted, int& count) {
  deleted = 0;
  count = 0;
  if (!CountRows(table, count)) return false;
  if (count <= above) return true;
  if (!deleteOldestLocked(table, count - to)) return false;
  deleted = count - to;
  return true;
}

void OvDatabase::countTrimmed(int deleted) {
  if (deleted <= 0) return;
  std::lock_guard<std::mutex> lock(m_trimLock);
  m_trimmedSinceStart += deleted;
  m_trimmedTotal += deleted;
  writeRegText(kTrimmedValue, std::to_string(m_trimmedTotal));
  writeRegText(kTrimmedSinceStartValue, std::to_string(m_trimmedSinceStart));
}

bool OvDatabase::ReadTrimmed(std::int64_t& sinceStart, std::int64_t& total) {
  const std::string since = readRegText(kTrimmedSinceStartValue), all = readRegText(kTrimmedValue);
  sinceStart = std::strtoll(since.c_str(), nullptr, 10);
  total = std::strtoll(all.c_str(), nullptr, 10);
  return !since.empty() || !all.empty();
}

bool OvDatabase::DeleteOldest(const std::string& table, int n) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  return deleteOldestLocked(table, n);
}

// ---- device record ----

bool OvDatabase::ReadLocalInfoChecksum(std::string& checksum) {
  auto st = SelectAll(kLocalInfoTbl);
  if (!st->Step()) return false;
  checksum = st->GetText(1);
  return true;
}

// Stores the device id held in memory, so EnsureDeviceId or SetDeviceId has to run before.
bool OvDatabase::InsertLocalInfo(const std::string& checksum) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto st = m_db.Prepare(std::string("insert into ") + kLocalInfoTbl + "(devid, checksum) values(?, ?)");
  return st->Bind(1, GetDeviceId()) && st->Bind(2, checksum) && write(*st);
}

bool OvDatabase::ClearLocalInfo() {
  int count = 0;
  if (!CountRows(kLocalInfoTbl, count) || count == 0) return true;
  return writeSql(std::string("delete from ") + kLocalInfoTbl);
}

// ---- applications ----

bool OvDatabase::InsertAppInfo(const AppInfo& info) {
  // appId is unique in the table: a second insert for the same application fails with a constraint
  // code, so replacing a record takes DeleteAppInfo first.
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto st = m_db.Prepare(std::string("insert into ") + kAppInfoTbl + "(appId, name, version) values(?, ?, ?)");
  return st->Bind(1, info.appId) && st->Bind(2, info.name) && st->Bind(3, info.version) && write(*st);
}

AppInfo OvDatabase::GetAppInfo(const std::string& appId) {
  AppInfo info;
  auto st = m_db.Prepare(std::string("select * from ") + kAppInfoTbl + " where appId=? order by id asc");
  // Column 0 is the row's id. When no row matches, info stays as constructed.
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
  // Each id is followed by a semicolon, the last one too: a and b give a;b; and an empty table
  // gives an empty text.
  while (st->Step()) {
    ids += st->GetText(0);
    ids += ';';
  }
  return ids;
}

bool OvDatabase::DeleteAppInfo(const std::string& appId) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto st = m_db.Prepare(std::string("delete from ") + kAppInfoTbl + " where appId=?");
  return st->Bind(1, appId) && write(*st);
}

// ---- events ----

bool OvDatabase::InsertEvent(const EventItem& item) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::lock_guard<std::mutex> lock(m_eventLock);
  // Kept between calls, which saves parsing the SQL for each event; after a failed preparation the
  // next call tries again.
  if (!m_eventInsert || !m_eventInsert->IsValid())
    m_eventInsert = m_db.Prepare(std::string("insert into ") + kEventTbl +
                                 "(type, name, version, timestamp, metrics) values(?, ?, ?, ?, ?)");
  CStatement& st = *m_eventInsert;
  if (!st.IsValid()) {
    t_lastWriteRc = st.ErrorCode();
    return false;
  }
  // The two texts are bound without a copy, which holds because write runs the statement before
  // item can go away. The time is the shifted one from Now, not the raw local clock.
  bool ok = st.Bind(1, item.type) && st.BindUncopied(2, item.name) && st.BindUncopied(3, item.version) &&
            st.Bind(4, Now()) && st.Bind(5, item.metrics ? 1 : 0);
  if (!ok) {
    t_lastWriteRc = st.ErrorCode();
    return false;
  }
  return write(st);
}

bool OvDatabase::CountEvents(int& count) { return CountRows(kEventTbl, count); }

std::unique_ptr<CStatement> OvDatabase::SelectEvents() { return SelectAll(kEventTbl); }

bool OvDatabase::DeleteEvents(int n) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::lock_guard<std::mutex> lock(m_eventLock);
  return deleteOldestLocked(kEventTbl, n);
}

bool OvDatabase::readAfter(const std::string& sql, std::int64_t afterId, int limit,
                           const std::function<void(CStatement&)>& row) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  CStatement* st = passStatement(sql);
  if (st == nullptr) return false;
  bool ok = st->Bind(1, afterId) && st->Bind(2, limit);
  while (ok && st->Step()) row(*st);
  ok = ok && !st->Failed();
  st->Reset();
  if (!ok) m_passStatements.erase(sql);  // prepared afresh next time
  return ok;
}

bool OvDatabase::ReadEvents(std::int64_t afterId, int limit, std::vector<StoredEvent>& out) {
  out.clear();
  return readAfter(std::string("select id, type, name, version, timestamp from ") + kEventTbl +
                       " where id > ? order by id asc limit ?",
                   afterId, limit, [&out](CStatement& st) {
                     out.push_back({st.GetInt64(0), st.GetInt(1), st.GetText(2), st.GetText(3), st.GetText(4)});
                   });
}

bool OvDatabase::DeleteEventsUpTo(std::int64_t lastId) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::lock_guard<std::mutex> lock(m_eventLock);
  return deleteUpToLocked(kEventTbl, lastId);
}

bool OvDatabase::TrimEvents(int above, int to, int& deleted) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::lock_guard<std::mutex> lock(m_eventLock);
  deleted = 0;
  int count = 0;
  if (!CountEvents(count)) return false;
  if (count <= above) return true;
  // The rows about to go, per application, for the lines that say so.
  struct Share {
    std::string name, version;
    int rows;
  };
  std::vector<Share> shares;
  auto st = m_db.Prepare(std::string("select name, version, count(*) from (select name, version from ") + kEventTbl +
                         " order by id asc limit " + std::to_string(count - to) + ") group by name, version");
  while (st->Step()) shares.push_back({st->GetText(0), st->GetText(1), st->GetInt(2)});
  st.reset();
  if (!deleteOldestLocked(kEventTbl, count - to)) return false;
  deleted = count - to;
  // A line per application, the most rows first; the tail of a long list in one line.
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.rows > b.rows; });
  constexpr std::size_t kLines = 10;
  for (std::size_t i = 0; i < shares.size() && i < kLines; ++i)
    writeLog(4, "Trim: %d oldest events of [%s %s] deleted: %s held %d rows, above its bound of %d.", shares[i].rows,
             shares[i].name.c_str(), shares[i].version.c_str(), kEventTbl, count, above);
  if (shares.size() > kLines) {
    int rest = 0;
    for (std::size_t i = kLines; i < shares.size(); ++i) rest += shares[i].rows;
    writeLog(4, "Trim: %d oldest events of %zu more applications deleted: %s held %d rows, above its bound of %d.",
             rest, shares.size() - kLines, kEventTbl, count, above);
  }
  countTrimmed(deleted);
  return true;
}

// ---- actions ----

CStatement* OvDatabase::actionInsert(const std::string& table) {
  auto it = m_actionInserts.find(table);
  if (it != m_actionInserts.end()) return it->second.get();
  std::string quoted;
  if (!quoteIdent(table, quoted)) {
    t_lastWriteRc = SQLITE_MISUSE;
    return nullptr;
  }
  auto st = m_db.Prepare("insert into " + quoted + "(type, key, count, data, timestamp) values(?, ?, ?, ?, ?)");
  if (!st->IsValid()) {
    t_lastWriteRc = st->ErrorCode();
    return nullptr;
  }
  return m_actionInserts.emplace(table, std::move(st)).first->second.get();
}

bool OvDatabase::InsertAction(const ActionItem& item) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::lock_guard<std::mutex> lock(m_actionLock);
  // A run of actions for one application skips both lookups. table then stays empty, which tells
  // the failure branch to look the name up.
  CStatement* st = m_lastInsert != nullptr && item.appId == m_lastInsertApp ? m_lastInsert : nullptr;
  std::string table;
  if (st == nullptr) {
    table = ActionTableName(item.appId);
    st = actionInsert(table);
    if (st == nullptr) return false;
    m_lastInsertApp = item.appId;
    m_lastInsert = st;
  }
  bool ok = st->Bind(1, item.type) && st->BindUncopied(2, item.key) && st->Bind(3, item.count) &&
            st->BindUncopied(4, item.data) && st->Bind(5, Now());
  if (!ok) t_lastWriteRc = st->ErrorCode();
  ok = ok && write(*st);
  // Prepared anew next time: the table may have gone, or come back with another layout.
  if (!ok) {
    // Cleared because the erase below destroys the statement it points to.
    m_lastInsert = nullptr;
    m_actionInserts.erase(table.empty() ? ActionTableName(item.appId) : table);
  }
  return ok;
}

bool OvDatabase::DeleteActions(const std::string& appId, int n) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  // Looked up under m_txLock, so no other thread can create or drop a table through this object
  // between the lookup and the delete.
  const std::string table = ActionTableName(appId);
  std::lock_guard<std::mutex> lock(m_actionLock);
  return deleteOldestLocked(table, n);
}

bool OvDatabase::CountActions(const std::string& appId, int& count) { return CountRows(ActionTableName(appId), count); }

bool OvDatabase::ReadActions(const std::string& appId, std::int64_t afterId, int limit, std::vector<StoredAction>& out) {
  out.clear();
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  std::string t;
  if (!quoteIdent(ActionTableName(appId), t)) return false;
  return readAfter("select id, key, count, data, timestamp from " + t + " where id > ? order by id asc limit ?",
                   afterId, limit, [&out](CStatement& st) {
                     out.push_back({st.GetInt64(0), st.GetText(1), st.GetInt(2), st.GetText(3), st.GetText(4)});
                   });
}

bool OvDatabase::DeleteActionsUpTo(const std::string& appId, std::int64_t lastId) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  const std::string table = ActionTableName(appId);
  std::lock_guard<std::mutex> lock(m_actionLock);
  // Actions inserted after a ReadActions have higher ids, so deleting up to the last id read
  // leaves them in place.
  return deleteUpToLocked(table, lastId);
}

bool OvDatabase::TrimActions(const std::string& appId, int above, int to, int& deleted) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  const std::string table = ActionTableName(appId);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(m_actionLock);
    if (!trimLocked(table, above, to, deleted, count)) return false;
  }
  if (deleted > 0) {
    const AppInfo app = GetAppInfo(appId);
    writeLog(4, "Trim: %d oldest actions of [%s %s] (%s) deleted: its table held %d rows, above its bound of %d.",
             deleted, app.name.c_str(), app.version.c_str(), appId.c_str(), count, above);
    countTrimmed(deleted);
  }
  return true;
}

// ---- application strategy ----

bool OvDatabase::InsertAppStrategy(const AppStrategyEntry& entry) {
  std::lock_guard<std::recursive_mutex> tx(m_txLock);
  auto st = m_db.Prepare(std::string("insert into ") + kAppStrategyTbl +
                         "(app_id, app_name, start) values(?, ?, ?)");
  return st->Bind(1, entry.appId) && st->Bind(2, entry.appName) && st->Bind(3, entry.start ? 1 : 0) &&
         write(*st);
}

void OvDatabase::NoteAppStrategyReceived() {
  m_appStrategyReceived.store(true);
  writeRegText(kAppStrategyReceivedValue, std::to_string(static_cast<long long>(std::time(nullptr))));
}

bool OvDatabase::ReadAppStrategyReceived() {
  return std::strtoll(readRegText(kAppStrategyReceivedValue).c_str(), nullptr, 10) > 0;
}

AppCollection appCollection(bool received, std::size_t entries, const AppStrategyEntry* entry) {
  if (!received) return AppCollection::Unknown;
  return entries == 0 || (entry != nullptr && entry->start) ? AppCollection::Collected : AppCollection::NotCollected;
}

bool OvDatabase::CountAppStrategies(int& count) { return CountRows(kAppStrategyTbl, count); }

std::unique_ptr<CStatement> OvDatabase::SelectAppStrategies() { return SelectAll(kAppStrategyTbl); }

// ---- the data-processing object ----

void OvDatabase::SetDataProcess(OvDataProcess* p) {
  std::lock_guard<std::mutex> hold(m_dataProcessLock);
  m_dataProcess.store(p);
}

// Clears only when p is still the one set, so a late call cannot remove a successor. It also waits
// for a running WithDataProcess to finish with the object.
void OvDatabase::ClearDataProcess(OvDataProcess* p) {
  std::lock_guard<std::mutex> hold(m_dataProcessLock);
  if (m_dataProcess.load() == p) m_dataProcess.store(nullptr);
}

// f runs with the lock held, so the object stays set meanwhile. f gets null when none is set, and
// must not call any of these three methods: the mutex is not recursive.
void OvDatabase::WithDataProcess(const std::function<void(OvDataProcess*)>& f) {
  std::lock_guard<std::mutex> hold(m_dataProcessLock);
  f(m_dataProcess.load());
}

// ---- time ----

// Every shift held was checked against the clock it was set beside, so the sum fits.
std::int64_t OvDatabase::Now() const { return GetClock().wallSeconds() + m_timeShift.load(); }

bool OvDatabase::SetTimeShift(std::int64_t serverTime) {
  if (!saneTime(serverTime)) {
    writeLog(3, "Ignoring server time [%lld]: out of range.", static_cast<long long>(serverTime));
    return false;
  }
  // The local clock is milliseconds / 1000 in 64 bits, far from where this could overflow.
  const std::int64_t shift = serverTime - GetClock().wallSeconds();
  m_timeShift.store(shift);
  writeLog(2, "Time shift: %ld", static_cast<long>(shift));
  SaveTimeShift();
  return true;
}

bool OvDatabase::AdjustTimeShift(std::int64_t delta) {
  std::int64_t shift = m_timeShift.load(), moved = 0;
  do {
    if (__builtin_add_overflow(shift, delta, &moved) || !saneShift(GetClock().wallSeconds(), moved)) {
      writeLog(3, "Ignoring time shift change [%lld]: out of range.", static_cast<long long>(delta));
      return false;
    }
  } while (!m_timeShift.compare_exchange_weak(shift, moved));
  SaveTimeShift();
  return true;
}

void OvDatabase::SaveTimeShift() { writeRegText("shift", std::to_string(m_timeShift.load())); }

bool OvDatabase::LoadTimeShift() {
  std::string text = readRegText("shift");
  if (text.empty()) return false;
  std::int64_t shift = 0;
  try {
    shift = boost::lexical_cast<std::int64_t>(text);
  } catch (const boost::bad_lexical_cast& e) {
    m_timeShift.store(0);
    writeLog(3, "lexical_cast error: [%s].", e.what());
    return false;
  }
  if (!saneShift(GetClock().wallSeconds(), shift)) {
    writeLog(3, "Ignoring shift [%s]: out of range.", text.c_str());
    return false;
  }
  m_timeShift.store(shift);
  return true;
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

std::string OvDatabase::EnsureDeviceId() {
  // Held across the registry access, so two first callers cannot each make a guid and end up with
  // different ids. A new guid is written back for the next start to find.
  std::lock_guard<std::mutex> lock(m_infoLock);
  if (m_devId.empty()) {
    std::string guid = readRegText("guid");
    if (guid.empty()) {
      guid = newGuid();
      writeRegText("guid", guid);
    }
    m_devId = guid;
  }
  return m_devId;
}

// Copies the whole struct under the lock, so a reader never gets a mix of old and new fields.
SysInfo OvDatabase::GetSysInfo() const {
  std::lock_guard<std::mutex> lock(m_infoLock);
  return m_sysInfo;
}

void OvDatabase::SetSysInfo(const SysInfo& info) {
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_sysInfo = info;
}

}  // namespace ZEL
