#include "engine/OvDataProcess.h"

#include <type_traits>

#include <algorithm>
#include <utility>

#include "platform/core/threads.h"
#include "servicelog/servicelog.h"

namespace ZEL {

namespace {
OvDataProcess::Limits normalized(OvDataProcess::Limits l) {
  if (l.actionsPerTransaction == 0) l.actionsPerTransaction = 1;
  return l;
}
}  // namespace

OvDataProcess::OvDataProcess() : OvDataProcess(Limits{}) {}

OvDataProcess::OvDataProcess(const Limits& limits, CommitObserver onCommit)
    : m_limits(normalized(limits)), m_onCommit(std::move(onCommit)) {
  m_db = OvDatabase::GetInstance();
  m_db->SetDataProcess(this);
  pruneAppTables();
}

OvDataProcess::~OvDataProcess() {
  // First out of the database's slot (which waits for a reload asked through it), then no reload
  // at all: a reload thread started now would outlive this object.
  if (m_db != nullptr) m_db->ClearDataProcess(this);
  {
    std::lock_guard<std::mutex> lock(m_loaderLock);
    m_closing = true;
  }
  stopWorkers();
  std::lock_guard<std::mutex> lock(m_loaderLock);
  if (m_loader.joinable()) m_loader.join();
}

void OvDataProcess::reloadThrough(OvDatabase& db) {
  db.WithDataProcess([](OvDataProcess* process) {
    if (process) process->loadAppStrategy();
  });
}

// ---- the APP strategy ----

bool OvDataProcess::isAppEnabled(const std::string& appName) {
  std::shared_lock<std::shared_mutex> lock(m_strategyLock);
  if (m_strategy.empty()) return true;
  auto it = m_strategy.find(appName);
  return it != m_strategy.end() && it->second->start;
}

AppCollection OvDataProcess::collection(const std::string& appName) {
  std::shared_lock<std::shared_mutex> lock(m_strategyLock);
  auto it = m_strategy.find(appName);
  return appCollection(m_strategyReceived, m_strategy.size(), it == m_strategy.end() ? nullptr : it->second.get());
}

std::size_t OvDataProcess::strategySize() {
  std::shared_lock<std::shared_mutex> lock(m_strategyLock);
  return m_strategy.size();
}

void OvDataProcess::loadAppStrategy() {
  if (m_db == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_loaderLock);
    if (m_closing) return;
    // The previous reload is short; wait for it so that no thread object is left running.
    if (m_loader.joinable()) m_loader.join();
    std::lock_guard<std::mutex> done(m_loaderDoneLock);
    m_loaderDone = false;
    m_loader = ovl::platform::startThread(&OvDataProcess::strategyLoader, this);
  }
  // The strategy is in memory before the first report is filtered, unless the disk is slow.
  std::unique_lock<std::mutex> lock(m_loaderDoneLock);
  m_loaderCond.wait_for(lock, m_limits.startPause, [this] { return m_loaderDone; });
}

void OvDataProcess::strategyLoader() {
  struct Done {
    OvDataProcess& p;
    ~Done() {
      std::lock_guard<std::mutex> lock(p.m_loaderDoneLock);
      p.m_loaderDone = true;
      p.m_loaderCond.notify_all();
    }
  } done{*this};
  bool expected = false;
  if (!m_loading.compare_exchange_strong(expected, true)) return;  // a reload already runs
  // Read before the table: a strategy noted after this is followed by a reload of its own.
  const bool received = m_db->AppStrategyReceived();
  int count = 0;
  if (!m_db->CountAppStrategies(count)) {
    m_loading.store(false);
    return;
  }
  if (count == 0) {
    // A strategy that lists no application: everything is collected again, not the old filter.
    std::map<std::string, std::unique_ptr<AppStrategyEntry>> none;
    {
      std::lock_guard<std::shared_mutex> lock(m_strategyLock);
      m_strategy.swap(none);
      m_strategyReceived = received;
    }
    m_loading.store(false);
    return;
  }
  auto rows = m_db->SelectAppStrategies();
  if (!rows || !rows->IsValid()) {
    m_loading.store(false);
    return;
  }
  // Read outside the lock so that callers of isAppEnabled never wait for the disk.
  std::map<std::string, std::unique_ptr<AppStrategyEntry>> fresh;
  while (rows->Step()) {
    auto entry = std::make_unique<AppStrategyEntry>();
    entry->appId = rows->GetInt(1);
    entry->appName = rows->GetText(2);
    entry->start = rows->GetInt(3) != 0;
    std::string name = entry->appName;
    fresh[name] = std::move(entry);
  }
  {
    std::lock_guard<std::shared_mutex> lock(m_strategyLock);
    m_strategy.swap(fresh);
    m_strategyReceived = received;
  }
  m_loading.store(false);
}

// ---- start-up pruning ----

void OvDataProcess::pruneAppTables() {
  const std::string ids = m_db->GetAppIds();
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find(';', start);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(start, end - start);
    start = end + 1;
    if (id.empty()) continue;
    int rows = -1;
    const std::string table = m_db->ActionTableName(id);
    if (m_db->CountRows(table, rows) && rows == 0) {
      std::lock_guard<std::recursive_mutex> tx(m_db->TxLock());
      std::lock_guard<std::mutex> lock(m_db->TableLock());
      m_db->DropTable(table);
    }
    if (!m_db->ActionTableExists(id) && !m_db->TableExists(id + "_trace")) m_db->DeleteAppInfo(id);
  }
}

// ---- queues ----

namespace {
std::size_t textBytes(const ActionItem& a) { return a.appId.size() + a.key.size() + a.data.size(); }
std::size_t textBytes(const EventItem& e) { return e.name.size() + e.version.size(); }

// At most one line a minute for a repeating condition.
bool dueForLog(std::chrono::steady_clock::time_point& last) {
  auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}
}  // namespace

namespace {
// Per producing thread: the written rows it took over in push, to fill anew.
thread_local std::vector<ActionItem> t_spareActions;
}  // namespace

ActionItem OvDataProcess::spareAction() {
  auto& spare = t_spareActions;
  if (spare.empty()) return {};
  ActionItem item = std::move(spare.back());
  spare.pop_back();
  return item;
}

template <class Item>
bool OvDataProcess::push(Worker<Item>& w, Item item, const char* what, const Deadline* until) {
  std::unique_lock<std::mutex> lock(w.queueLock);
  const std::size_t bytes = textBytes(item);
  auto full = [&] {
    return w.queue.size() + w.taken >= m_limits.maxQueuedRows || w.queuedBytes + bytes > m_limits.maxQueuedBytes;
  };
  if (full()) {
    // The caller is held back until the worker has written a batch; a report that could never fit
    // is not kept waiting.
    if (until != nullptr && bytes <= m_limits.maxQueuedBytes) {
      if (dueForLog(w.lastHoldLog))
        writeLog(3, "%s queue full (%zu waiting for the database); reports wait for room.", what,
                 w.queue.size() + w.taken);
      ++w.roomWaiters;
      w.room.wait_until(lock, *until, [&] { return !full(); });
      --w.roomWaiters;
    }
    if (full()) {
      if (dueForLog(w.lastRefusalLog))
        writeLog(4, "%s queue full (%zu waiting for the database); new reports are refused.", what,
                 w.queue.size() + w.taken);
      return false;
    }
  }
  // The worker waits only on an empty queue and checks it under the lock before it waits: only the
  // first report after it emptied can find it waiting. Woken after the lock is let go, so that it
  // does not wake only to wait for the lock.
  const bool wasEmpty = w.queue.empty();
  w.queue.push_back(std::move(item));
  w.queuedBytes += bytes;
  if constexpr (std::is_same_v<Item, ActionItem>)
    if (t_spareActions.empty() && !w.spare.empty()) std::swap(t_spareActions, w.spare);
  lock.unlock();
  if (wasEmpty) w.cond.notify_one();
  return true;
}

template <class Item>
void OvDataProcess::roomFreed(Worker<Item>& w) {
  if (w.roomWaiters > 0) w.room.notify_all();
}

bool OvDataProcess::pushEvent(EventItem item) { return push(m_eventWorker, std::move(item), "Event", nullptr); }
bool OvDataProcess::pushAction(ActionItem item) { return push(m_actionWorker, std::move(item), "Action", nullptr); }
bool OvDataProcess::pushEvent(EventItem item, Deadline until) {
  return push(m_eventWorker, std::move(item), "Event", &until);
}
bool OvDataProcess::pushAction(ActionItem item, Deadline until) {
  return push(m_actionWorker, std::move(item), "Action", &until);
}

std::size_t OvDataProcess::queuedEvents() {
  std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
  return m_eventWorker.queue.size() + m_eventWorker.taken;
}

std::size_t OvDataProcess::queuedActions() {
  std::lock_guard<std::mutex> lock(m_actionWorker.queueLock);
  return m_actionWorker.queue.size() + m_actionWorker.taken;
}

// ---- workers ----

template <class Item>
void OvDataProcess::start(Worker<Item>& w, void (OvDataProcess::*loop)()) {
  if (m_db == nullptr || w.started) return;
  std::unique_lock<std::mutex> lock(w.queueLock);
  w.running = true;
  w.started = true;
  w.thread = ovl::platform::startThread(loop, this);
  // Waits for the thread to run rather than a fixed pause; bounded by the same time.
  w.cond.wait_for(lock, m_limits.startPause, [&] { return w.ready; });
}

void OvDataProcess::startEventWorker() { start(m_eventWorker, &OvDataProcess::eventLoop); }
void OvDataProcess::startActionWorker() { start(m_actionWorker, &OvDataProcess::actionLoop); }

void OvDataProcess::actionLoop() { drain(m_actionWorker, "Action", "Action Thread exit"); }
void OvDataProcess::eventLoop() { drain(m_eventWorker, "Event", "Event Thread exit"); }

// Takes up to a transaction's worth of the oldest queued rows out of the queue (moved, so that the
// producers wait on the lock for no copying) and writes them; rows the database did not take go back
// first in line for the next attempt.
template <class Item>
void OvDataProcess::drain(Worker<Item>& w, const char* what, const char* exitLine) {
  {
    std::lock_guard<std::mutex> lock(w.queueLock);
    w.ready = true;
    w.cond.notify_all();
  }
  unsigned failures = 0;
  // Attempts begun after the stop request: failures before it do not shorten what a stop tries.
  unsigned attemptsAtStop = 0;
  std::chrono::steady_clock::time_point lastFailureLog{};
  std::vector<Item> batch;
  for (;;) {
    batch.clear();
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(w.queueLock);
      w.cond.wait(lock, [&] { return !w.running || !w.queue.empty(); });
      // Stopped and nothing left: every report accepted before the stop has been written.
      if (w.queue.empty()) {
        writeLog(2, "%s", exitLine);
        return;
      }
      stopping = !w.running;
      std::size_t n = std::min(w.queue.size(), m_limits.actionsPerTransaction);
      auto end = w.queue.begin() + static_cast<std::ptrdiff_t>(n);
      batch.assign(std::make_move_iterator(w.queue.begin()), std::make_move_iterator(end));
      w.queue.erase(w.queue.begin(), end);
      w.taken = n;
    }
    if (writeBatch(batch) == BatchResult::Written) {
      if (failures > 0) writeLog(2, "%s rows are written again after %u failed attempts.", what, failures);
      failures = 0;
      attemptsAtStop = 0;
      std::size_t bytes = 0;
      for (const Item& item : batch) bytes += textBytes(item);
      std::lock_guard<std::mutex> lock(w.queueLock);
      w.queuedBytes -= bytes;
      w.taken = 0;
      roomFreed(w);
      // The rows' storage goes to the next producer rather than back to the allocator (swapped, not
      // copied, and only when the last batch was taken up).
      if constexpr (std::is_same_v<Item, ActionItem>)
        if (w.spare.empty()) std::swap(w.spare, batch);
      continue;
    }
    ++failures;
    if (stopping) ++attemptsAtStop;
    int rc = OvDatabase::LastWriteResult();
    // The write-ahead log only grows between checkpoints; on a full disk its room is what is left.
    if ((rc & 0xFF) == OvDatabase::kResultFull) m_db->Checkpoint();
    std::unique_lock<std::mutex> lock(w.queueLock);
    w.queue.insert(w.queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    w.taken = 0;
    if (stopping) {
      writeLog(4, "%s rows could not be written at stop (%s); attempt %u of %u.", what,
               OvDatabase::ResultText(rc).c_str(), attemptsAtStop, m_limits.attemptsAtStop);
    } else if (dueForLog(lastFailureLog)) {
      writeLog(4, "%s rows could not be written (%s); %zu kept to write again.", what,
               OvDatabase::ResultText(rc).c_str(), w.queue.size());
    }
    if (stopping && attemptsAtStop >= m_limits.attemptsAtStop) {
      writeLog(4, "%s rows lost at stop: the database takes no writes; %zu not written.", what, w.queue.size());
      m_lostAtStop.fetch_add(w.queue.size());
      m_lossResult.store(rc);
      w.queue.clear();
      w.queuedBytes = 0;
      roomFreed(w);
      continue;
    }
    // A stop request cuts the pause short when it comes during it; the attempts at stop are spaced
    // by whole pauses.
    w.cond.wait_for(lock, m_limits.retryPause, [&] { return !stopping && !w.running; });
  }
}

bool OvDataProcess::insertOrDrop(const ActionItem& item, bool& transient) {
  if (m_db->InsertAction(item)) return true;
  int rc = OvDatabase::LastWriteResult();
  if (!OvDatabase::IsTransientFailure(rc) && !m_db->ActionTableExists(item.appId)) {
    // A table that cannot be made because of the disk keeps the row as a failed insert would.
    if (!m_db->CreateActionTable(item.appId)) {
      rc = OvDatabase::LastWriteResult();
    } else {
      if (m_db->InsertAction(item)) return true;
      rc = OvDatabase::LastWriteResult();
    }
  }
  transient = OvDatabase::IsTransientFailure(rc);
  if (!transient) writeLog(4, "Action of [%s] dropped: %s.", item.appId.c_str(), OvDatabase::ResultText(rc).c_str());
  return false;
}

bool OvDataProcess::insertOrDrop(const EventItem& item, bool& transient) {
  if (m_db->InsertEvent(item)) return true;
  int rc = OvDatabase::LastWriteResult();
  transient = OvDatabase::IsTransientFailure(rc);
  if (!transient) writeLog(4, "Event of [%s] dropped: %s.", item.name.c_str(), OvDatabase::ResultText(rc).c_str());
  return false;
}

namespace {
template <class Item, class Insert>
bool writeInTransaction(OvDatabase& db, const std::vector<Item>& batch, Insert insert) {
  if (!db.Begin()) return false;
  for (const Item& item : batch) {
    bool transient = false;
    if (!insert(item, transient) && transient) {
      int rc = OvDatabase::LastWriteResult();
      db.Rollback();
      OvDatabase::SetLastWriteResult(rc);  // the failure, not the rollback, is what gets logged
      return false;
    }
  }
  return db.Commit();
}
}  // namespace

OvDataProcess::BatchResult OvDataProcess::writeBatch(const std::vector<ActionItem>& batch) {
  bool ok = writeInTransaction(*m_db, batch,
                               [this](const ActionItem& a, bool& transient) { return insertOrDrop(a, transient); });
  if (m_onCommit) m_onCommit(batch.size(), ok);
  return ok ? BatchResult::Written : BatchResult::Kept;
}

OvDataProcess::BatchResult OvDataProcess::writeBatch(const std::vector<EventItem>& batch) {
  bool ok = writeInTransaction(*m_db, batch,
                               [this](const EventItem& e, bool& transient) { return insertOrDrop(e, transient); });
  return ok ? BatchResult::Written : BatchResult::Kept;
}

template <class Item>
void OvDataProcess::stopWorker(Worker<Item>& w) {
  {
    std::lock_guard<std::mutex> lock(w.queueLock);
    w.running = false;
    w.cond.notify_all();
  }
  if (w.thread.joinable()) w.thread.join();
}

void OvDataProcess::stopWorkers() {
  // Both drain at once; each is joined before this returns.
  {
    std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
    m_eventWorker.running = false;
    m_eventWorker.cond.notify_all();
  }
  stopWorker(m_actionWorker);
  stopWorker(m_eventWorker);
}

}  // namespace ZEL
