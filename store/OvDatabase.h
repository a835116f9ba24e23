// The trace database "tavrin_zel.db" in the data folder: events, actions per application,
// application records, the APP strategy and the device record; also the device id, the machine
// description and the time shift that every upload message carries.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/AcceptedMark.h"
#include "store/CSQLite.h"
#include "store/Clock.h"
#include "sysinfo/SysInfo.h"

namespace ZEL {

class OvDataProcess;

// A registered application (one AppInfoTbl row).
struct AppInfo {
  std::string appId;
  std::string name;
  std::string version;
};

// One application event waiting to be written to EventTbl.
struct EventItem {
  std::int32_t type = 0;
  std::string name;
  std::string version;
  bool metrics = false;  // true for the start event (type 3)
};

// One action or action count waiting to be written to the application's table.
struct ActionItem {
  std::int32_t type = 5;
  std::string appId;  // names the table the row goes to
  std::string key;
  std::int32_t count = 1;
  std::string data;
};

// One row of AppStrategyTbl.
struct AppStrategyEntry {
  std::int32_t appId = 0;
  std::string appName;
  bool start = false;
};

// Whether the APP strategy collects an application: as the service answers its clients, and as a
// status tool reads it off the strategy the service keeps.
enum class AppCollection : int { NotCollected = 0, Collected = 1, Unknown = 2 };
// received: an APP strategy has come since the service started (else Unknown); entries: how many
// applications it lists (none: every application is collected); entry: the one of the name asked
// about, or null.
AppCollection appCollection(bool received, std::size_t entries, const AppStrategyEntry* entry);

// A stored event as the upload passes read it (EventTbl columns id, type, name, version, timestamp).
struct StoredEvent {
  std::int64_t id = 0;
  std::int32_t type = 0;
  std::string name;
  std::string version;
  std::string timestamp;
};

// A stored action as the upload passes read it (columns id, key, count, data, timestamp).
struct StoredAction {
  std::int64_t id = 0;
  std::string key;
  std::int32_t count = 0;
  std::string data;
  std::string timestamp;
};

class OvDatabase {
 public:
  // A reader in another process delays a write by at most this long instead of failing it.
  static constexpr int kBusyTimeoutMs = 5000;
  // Rows per SelectBatch.
  static constexpr int kBatchRows = 40;

  // The process-wide database: built on the first call, never null. A database that cannot be
  // opened ends the process with exit status -1, saying why in the log, on standard error and
  // through the reporter below.
  static OvDatabase* GetInstance();
  // Also told why the database cannot be opened, just before the process ends (the service puts
  // it in the event log: the log itself may have no place to go). Set before the first GetInstance.
  static void SetFatalReporter(void (*report)(const std::string& why));

  // Opens (and prepares) the database at path; GetInstance uses the data folder's file.
  explicit OvDatabase(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
  virtual ~OvDatabase();
  OvDatabase(const OvDatabase&) = delete;
  OvDatabase& operator=(const OvDatabase&) = delete;

  // Schema. Table names are always written quoted. Like SQLite itself, TableExists compares
  // names without regard to ASCII case.
  bool TableExists(const std::string& name);
  // The name of an app id's action table: the id itself, unless that would meet a fixed table, a
  // name SQLite keeps for itself, or another id's table that differs only in case; then the id,
  // "#" and a mark of its upper-case positions (Base64 has no "#", so no id can take it). A table
  // that exists under either name keeps it. Every operation on an app id goes through it.
  std::string ActionTableName(const std::string& appId);
  // The same rule on any connection to a trace database, without the cache.
  static std::string ActionTableNameOn(CSQLite& db, const std::string& appId);
  bool ActionTableExists(const std::string& appId) { return TableExists(ActionTableName(appId)); }
  bool CreateLocalInfoTbl();
  bool CreateEventTbl();
  bool CreateAppInfoTbl();
  bool CreateAppStrategyTbl();
  bool CreateActionTable(const std::string& appId);  // under the table lock; ActionTableName's table
  bool DropTable(const std::string& name);
  bool DropAppStrategyTbl();

  // Generic row access, oldest rows (ascending id) first; the table by its name (for an app id,
  // ActionTableName).
  bool CountRows(const std::string& table, int& count);  // count untouched on failure
  std::unique_ptr<CStatement> SelectAll(const std::string& table);
  // At most kBatchRows rows behind the first skip rows.
  std::unique_ptr<CStatement> SelectBatch(const std::string& table, int skip);
  // Deletes the n rows with the smallest ids; n <= 0 deletes nothing.
  bool DeleteOldest(const std::string& table, int n);

  // Device record (LocalInfoTbl).
  bool ReadLocalInfoChecksum(std::string& checksum);
  bool InsertLocalInfo(const std::string& checksum);  // devid = GetDeviceId()
  bool ClearLocalInfo();

  // Applications (AppInfoTbl).
  bool InsertAppInfo(const AppInfo& info);  // false when the app id is already present
  AppInfo GetAppInfo(const std::string& appId);  // all empty when there is none
  std::string GetAppIds();  // "a;b;" in table order, "" when none
  bool DeleteAppInfo(const std::string& appId);

  // Events (EventTbl); columns: id, type, name, version, timestamp, metrics.
  bool InsertEvent(const EventItem& item);  // under the event lock, timestamp = Now()
  bool CountEvents(int& count);
  std::unique_ptr<CStatement> SelectEvents();
  bool DeleteEvents(int n);  // under the event lock
  // The upload passes: at most limit rows with ids above afterId, oldest first, read while no other
  // thread's transaction is open (so that no row is read that a rollback could take back); and the
  // delete of every row up to the last one posted, so that rows a pass has not read stay.
  bool ReadEvents(std::int64_t afterId, int limit, std::vector<StoredEvent>& out);
  bool DeleteEventsUpTo(std::int64_t lastId);  // under the event lock
  // Above `above` rows, deletes the oldest so that `to` stay; counted and deleted in one step under
  // the event lock. deleted receives the number of rows deleted. A trim that deletes rows says so
  // at level 4, per application with its count, and adds them to the trim counts below.
  bool TrimEvents(int above, int to, int& deleted);

  // Actions (one table per app id, named by ActionTableName); columns: id, type, key, count, data,
  // timestamp.
  bool InsertAction(const ActionItem& item);  // under the action lock; false when no table
  bool DeleteActions(const std::string& appId, int n);  // under the action lock
  bool CountActions(const std::string& appId, int& count);
  bool ReadActions(const std::string& appId, std::int64_t afterId, int limit, std::vector<StoredAction>& out);
  bool DeleteActionsUpTo(const std::string& appId, std::int64_t lastId);  // under the action lock
  bool TrimActions(const std::string& appId, int above, int to, int& deleted);  // under the action lock
  // Rows the trims have deleted: since this database was opened (the service's start) and in all,
  // kept as REG_SZ decimal texts in the values below of the service key, so that a status tool
  // reads them while the service runs. False when neither can be read.
  static constexpr const char* kTrimmedValue = "trimmed_rows";
  static constexpr const char* kTrimmedSinceStartValue = "trimmed_rows_since_start";
  static bool ReadTrimmed(std::int64_t& sinceStart, std::int64_t& total);

  // Application strategy (AppStrategyTbl); columns: id, app_id, app_name, start.
  bool InsertAppStrategy(const AppStrategyEntry& entry);
  bool CountAppStrategies(int& count);
  std::unique_ptr<CStatement> SelectAppStrategies();
  // Whether an APP strategy has been written since this database was opened (the service's start);
  // the REG_SZ value below of the service key says the same to a status tool: "0" until then, then
  // the time of the last one (seconds since 1970).
  static constexpr const char* kAppStrategyReceivedValue = "app_strategy_received";
  void NoteAppStrategyReceived();
  bool AppStrategyReceived() const { return m_appStrategyReceived.load(); }
  static bool ReadAppStrategyReceived();

  // Transactions of the shared connection. Begin takes the transaction lock and Commit or Rollback
  // (on the same thread) lets it go; every write takes it too, so another thread's writes wait
  // for the transaction instead of falling into it. A failed Commit rolls back: either way the
  // transaction is over when Commit returns.
  bool Begin();
  bool Commit();
  bool Rollback();
  // Moves what the write-ahead log holds into the database file and empties the log, which gives
  // its room back; the workers call it when a write failed for want of room.
  bool Checkpoint();
  // The upload pass's note that the server accepted the rows up to lastId (AcceptedMark), written
  // after every accepted message; the rows are deleted every few messages. False when it could not be
  // written, and the rows must then be deleted at once.
  // The table is the action table's name (ActionTableName): a mark takes none of the database's
  // locks, so that it never waits for the read or delete of another thread.
  bool MarkEventsAccepted(std::int64_t lastId);
  bool MarkActionsAccepted(const std::string& table, std::int64_t lastId);
  // Whether what the last run's mark says was accepted is deleted; tried again when the delete at
  // start failed. A pass posts nothing until it is, or those rows would go twice.
  bool SettleAcceptedMark();
  // For the end of the process, once nothing writes any more: checkpoints the log into the file
  // (which then holds every row by itself, as a copy of it alone would need) and closes the
  // connection. Every statement after it fails. False (and said in the log) when the checkpoint
  // failed; the rows are then still in the log beside the file.
  bool Close();
  // Close() of the process-wide database, when one was opened.
  static bool CloseInstance();
  // Taken first, before the event, action or table lock, by anyone who holds one of those around
  // several writes (a strategy rewrite, a trim of the action tables).
  std::recursive_mutex& TxLock() { return m_txLock; }
  // SQLite's result code of the calling thread's last write (SQLITE_OK after a success).
  static int LastWriteResult();
  static void SetLastWriteResult(int resultCode);
  // SQLite's English text of a result code.
  static std::string ResultText(int resultCode);
  // True for a result that says the database cannot take writes now (full disk, I/O error,
  // read-only or locked file...) rather than that this one row is wrong.
  static bool IsTransientFailure(int resultCode);
  static constexpr int kResultFull = 13;  // SQLITE_FULL: the disk has no room

  // Time: local clock (seconds since 1970) plus the time shift. The clock is the machine's unless a
  // test put one of its own in place (it must outlive its use; null puts the machine's back).
  std::int64_t Now() const;
  const Clock& GetClock() const { return *m_clock.load(); }
  void SetClock(const Clock* clock) { m_clock.store(clock ? clock : &Clock::system()); }
  std::int64_t TimeShift() const { return m_timeShift.load(); }
  // A server time, a change of the shift or a saved shift that would put Now() outside the years
  // 1970 to 2199 (see saneTime) is refused with a log line and leaves the shift as it was.
  bool SetTimeShift(std::int64_t serverTime);
  bool AdjustTimeShift(std::int64_t delta);
  void SaveTimeShift();
  bool LoadTimeShift();

  // Device id and machine description, filled by the system probe.
  std::string GetDeviceId() const;
  void SetDeviceId(const std::string& devId);
  // The device id; when none is held yet, the registry's "guid" (a new random one written there
  // when it is empty), so that no upload message goes out without one.
  std::string EnsureDeviceId();
  SysInfo GetSysInfo() const;
  void SetSysInfo(const SysInfo& info);

  // The data-processing object stores itself here when built (not owned; null until then).
  OvDataProcess* GetDataProcess() const { return m_dataProcess.load(); }
  // Waits for a WithDataProcess call that runs, so that the object is never reached once gone.
  void SetDataProcess(OvDataProcess* p);
  // Clears the slot only when it still holds p.
  void ClearDataProcess(OvDataProcess* p);
  // Runs f with the data-processing object (null when there is none); the object cannot be
  // cleared from the slot while f runs.
  void WithDataProcess(const std::function<void(OvDataProcess*)>& f);

  // The three locks; no operation holds two of them, but each write takes the transaction lock
  // first. Callers that drop empty action tables hold the table lock (after TxLock);
  // InsertEvent/DeleteEvents and InsertAction/DeleteActions take theirs themselves, so callers must
  // not hold the event or action lock around those.
  std::mutex& EventLock() { return m_eventLock; }
  std::mutex& TableLock() { return m_tableLock; }
  std::mutex& ActionLock() { return m_actionLock; }

  const std::string& Path() const { return m_db.Path(); }
  // How long a write waits for another program's lock on the file before it fails.
  bool SetBusyTimeout(int milliseconds) { return m_db.SetBusyTimeout(milliseconds); }

 private:
  void checkDeviceGuid();
  bool createTable(const std::string& name, const char* columns);
  bool deleteOldestLocked(const std::string& table, int n);
  bool deleteUpToLocked(const std::string& table, std::int64_t lastId);
  // At start, before anything else writes: deletes what the last run's mark says was accepted.
  bool applyAcceptedMark();
  // count receives the rows the table held.
  bool trimLocked(const std::string& table, int above, int to, int& deleted, int& count);
  // Adds a trim's deleted rows to both counts.
  void countTrimmed(int deleted);
  bool countQuery(const std::string& sql, int& count);
  // Runs a write statement and records its result for LastWriteResult.
  bool write(CStatement& st);
  bool writeSql(const std::string& sql);
  // "begin", "commit" or "rollback" through its statement, prepared on first use.
  bool writeTx(std::unique_ptr<CStatement>& st, const char* sql);
  // The reused INSERT of an action table, prepared on first use; null when it cannot be prepared
  // (no such table). Under the transaction lock.
  CStatement* actionInsert(const std::string& table);
  // The upload passes' reads and deletes, prepared once per text and reused (a pass runs one of
  // each per message); null when it cannot be prepared. Under the transaction lock.
  CStatement* passStatement(const std::string& sql);
  // Runs a pass's read of at most limit rows with ids above afterId, row by row.
  bool readAfter(const std::string& sql, std::int64_t afterId, int limit, const std::function<void(CStatement&)>& row);

  mutable std::mutex m_infoLock;  // guards m_devId and m_sysInfo only
  std::string m_devId;
  SysInfo m_sysInfo;
  std::mutex m_eventLock;
  std::mutex m_tableLock;
  std::mutex m_actionLock;
  std::atomic<std::int64_t> m_timeShift{0};
  std::mutex m_trimLock;  // guards the two counts below and their registry values
  std::int64_t m_trimmedSinceStart = 0, m_trimmedTotal = 0;
  std::atomic<bool> m_appStrategyReceived{false};
  std::atomic<const Clock*> m_clock{&Clock::system()};
  std::mutex m_dataProcessLock;  // SetDataProcess, ClearDataProcess and WithDataProcess
  std::atomic<OvDataProcess*> m_dataProcess{nullptr};
  CSQLite m_db;
  AcceptedMark m_accepted;
  std::atomic<bool> m_acceptedPending{false};  // the start's delete of the marked rows failed
  // Every write and every transaction; the reused statements below are used only under it.
  std::recursive_mutex m_txLock;
  std::atomic<std::thread::id> m_txOwner{};
  std::unique_ptr<CStatement> m_eventInsert;
  std::unique_ptr<CStatement> m_begin, m_commit, m_rollback;
  std::map<std::string, std::unique_ptr<CStatement>> m_actionInserts;  // by table name
  std::map<std::string, std::unique_ptr<CStatement>> m_passStatements;  // by their text; freed at a drop
  std::map<std::string, std::string> m_tableNames;  // app id -> table name, forgotten at create and drop
  // The insert of the app id written last: a batch's rows are mostly one application's. Forgotten
  // whenever the two maps above change.
  std::string m_lastInsertApp;
  CStatement* m_lastInsert = nullptr;
};

}  // namespace ZEL
