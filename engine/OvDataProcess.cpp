#include "engine/OvDataProcess.h"

#include <utility>

#include "platform/core/threads.h"
#include "service/log/servicelog.h"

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
  stopWorkers();
  {
    std::lock_guard<std::mutex> lock(m_loaderLock);
    if (m_loader.joinable()) m_loader.join();
  }
  // The database outlives this object; nobody may reach a freed one through it.
  if (m_db != nullptr && m_db->GetDataProcess() == this) m_db->SetDataProcess(nullptr);
}

// ---- the APP strategy ----

bool OvDataProcess::isAppEnabled(const std::string& appName) {
  std::lock_guard<std::mutex> lock(m_strategyLock);
  if (m_strategy.empty()) return true;
  auto it = m_strategy.find(appName);
  return it != m_strategy.end() && it->second->start;
}

std::size_t OvDataProcess::strategySize() {
  std::lock_guard<std::mutex> lock(m_strategyLock);
  return m_strategy.size();
}

void OvDataProcess::loadAppStrategy() {
  if (m_db == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_loaderLock);
    // The previous reload is short; wait for it so that no thread object is left running.
    if (m_loader.joinable()) m_loader.join();
    m_loader = ovl::platform::startThread(&OvDataProcess::strategyLoader, this);
  }
  std::this_thread::sleep_for(m_limits.startPause);
}

void OvDataProcess::strategyLoader() {
  bool expected = false;
  if (!m_loading.compare_exchange_strong(expected, true)) return;  // a reload already runs
  int count = 0;
  if (!m_db->CountAppStrategies(count) || count == 0) {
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
    std::lock_guard<std::mutex> lock(m_strategyLock);
    m_strategy.swap(fresh);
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
    if (m_db->CountRows(id, rows) && rows == 0) {
      std::lock_guard<std::mutex> lock(m_db->TableLock());
      m_db->DropTable(id);
    }
    if (!m_db->TableExists(id) && !m_db->TableExists(id + "_trace")) m_db->DeleteAppInfo(id);
  }
}

// ---- queues ----

void OvDataProcess::wake(Worker& w) {
  // Given under the wait lock, so a worker between its emptiness check and its wait still sees it.
  std::lock_guard<std::mutex> lock(w.waitLock);
  w.cond.notify_one();
}

void OvDataProcess::pushEvent(const EventItem& item) {
  {
    std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
    m_events.push_back(item);
  }
  wake(m_eventWorker);
}

void OvDataProcess::pushAction(const ActionItem& item) {
  {
    std::lock_guard<std::mutex> lock(m_actionWorker.queueLock);
    m_actions.push_back(item);
  }
  wake(m_actionWorker);
}

bool OvDataProcess::frontAction(ActionItem& out) {
  std::lock_guard<std::mutex> lock(m_actionWorker.queueLock);
  if (m_actions.empty()) return false;
  out = m_actions.front();
  return true;
}

bool OvDataProcess::frontEvent(EventItem& out) {
  std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
  if (m_events.empty()) return false;
  out = m_events.front();
  return true;
}

void OvDataProcess::popAction() {
  std::lock_guard<std::mutex> lock(m_actionWorker.queueLock);
  if (!m_actions.empty()) m_actions.pop_front();
}

void OvDataProcess::popEvent() {
  std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
  if (!m_events.empty()) m_events.pop_front();
}

bool OvDataProcess::actionQueueEmpty() {
  std::lock_guard<std::mutex> lock(m_actionWorker.queueLock);
  return m_actions.empty();
}

bool OvDataProcess::eventQueueEmpty() {
  std::lock_guard<std::mutex> lock(m_eventWorker.queueLock);
  return m_events.empty();
}

// ---- workers ----

void OvDataProcess::startEventWorker() {
  if (m_db == nullptr || m_eventWorker.started) return;
  {
    std::lock_guard<std::mutex> lock(m_eventWorker.waitLock);
    m_eventWorker.running = true;
  }
  m_eventWorker.started = true;
  m_eventWorker.thread = ovl::platform::startThread(&OvDataProcess::eventLoop, this);
  std::this_thread::sleep_for(m_limits.startPause);
}

void OvDataProcess::startActionWorker() {
  if (m_db == nullptr || m_actionWorker.started) return;
  {
    std::lock_guard<std::mutex> lock(m_actionWorker.waitLock);
    m_actionWorker.running = true;
  }
  m_actionWorker.started = true;
  m_actionWorker.thread = ovl::platform::startThread(&OvDataProcess::actionLoop, this);
  std::this_thread::sleep_for(m_limits.startPause);
}

void OvDataProcess::actionLoop() {
  Worker& w = m_actionWorker;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(w.waitLock);
      w.cond.wait(lock, [&] { return !w.running || !actionQueueEmpty(); });
      // Stopped and nothing left: every report accepted before the stop has been written.
      if (actionQueueEmpty()) {
        writeLog(2, "%s", "Action Thread exit");
        return;
      }
    }
    m_db->Begin();
    std::size_t rows = 0;
    ActionItem item;
    while (rows < m_limits.actionsPerTransaction && frontAction(item)) {
      if (!m_db->InsertAction(item) && !m_db->TableExists(item.appId)) {
        m_db->CreateActionTable(item.appId);
        m_db->InsertAction(item);
      }
      popAction();
      ++rows;
    }
    bool committed = m_db->Commit();
    if (m_onCommit) m_onCommit(rows, committed);
  }
}

void OvDataProcess::eventLoop() {
  Worker& w = m_eventWorker;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(w.waitLock);
      w.cond.wait(lock, [&] { return !w.running || !eventQueueEmpty(); });
      if (eventQueueEmpty()) {
        writeLog(2, "%s", "Event Thread exit");
        return;
      }
    }
    EventItem item;
    if (frontEvent(item)) {
      m_db->InsertEvent(item);
      popEvent();
    }
  }
}

void OvDataProcess::stopWorker(Worker& w) {
  {
    std::lock_guard<std::mutex> lock(w.waitLock);
    w.running = false;
    w.cond.notify_all();
  }
}

void OvDataProcess::stopWorkers() {
  stopWorker(m_eventWorker);
  stopWorker(m_actionWorker);
  if (m_eventWorker.thread.joinable()) m_eventWorker.thread.join();
  if (m_actionWorker.thread.joinable()) m_actionWorker.thread.join();
}

}  // namespace ZEL
