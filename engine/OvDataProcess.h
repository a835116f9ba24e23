// OvDataProcess: the data-processing workers. Events go one by one into EventTbl, actions in
// transactions into the table of their application; each queue has one worker thread so that no
// caller of the trace interface waits for the disk. Also holds the APP strategy in memory.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/OvDatabase.h"

namespace ZEL {

class OvDataProcess {
 public:
  struct Limits {
    // Most actions written in one transaction.
    std::size_t actionsPerTransaction = 100;
    // Pause after starting a worker or the strategy loader.
    std::chrono::milliseconds startPause{100};
  };
  // Called by the action worker after each transaction with the rows it held and whether its
  // "commit" succeeded.
  using CommitObserver = std::function<void(std::size_t rows, bool committed)>;

  // Takes the process-wide database, registers itself there and drops empty app tables.
  OvDataProcess();
  explicit OvDataProcess(const Limits& limits, CommitObserver onCommit = {});
  virtual ~OvDataProcess();
  OvDataProcess(const OvDataProcess&) = delete;
  OvDataProcess& operator=(const OvDataProcess&) = delete;

  // True when no strategy is loaded; otherwise the application's start flag (false without entry).
  bool isAppEnabled(const std::string& appName);
  void pushEvent(const EventItem& item);
  void pushAction(const ActionItem& item);
  // Each starts its worker once, when the database exists.
  void startEventWorker();
  void startActionWorker();
  // Reloads the strategy from AppStrategyTbl on a thread of its own.
  void loadAppStrategy();
  // Both workers write what is still queued, then end; returns once both threads have ended.
  void stopWorkers();

  OvDatabase* database() const { return m_db; }
  // Entries of the strategy in memory.
  std::size_t strategySize();

 private:
  struct Worker {
    bool running = false;  // guarded by waitLock
    bool started = false;
    std::mutex queueLock;
    std::mutex waitLock;
    std::condition_variable cond;
    std::thread thread;
  };

  void pruneAppTables();
  void actionLoop();
  void eventLoop();
  void strategyLoader();
  void wake(Worker& w);
  bool frontAction(ActionItem& out);
  bool frontEvent(EventItem& out);
  void popAction();
  void popEvent();
  bool actionQueueEmpty();
  bool eventQueueEmpty();
  void stopWorker(Worker& w);

  const Limits m_limits;
  const CommitObserver m_onCommit;
  std::deque<ActionItem> m_actions;  // guarded by m_actionWorker.queueLock
  Worker m_actionWorker;
  Worker m_eventWorker;
  std::deque<EventItem> m_events;  // guarded by m_eventWorker.queueLock
  std::mutex m_strategyLock;
  std::map<std::string, std::unique_ptr<AppStrategyEntry>> m_strategy;
  OvDatabase* m_db = nullptr;

  std::atomic<bool> m_loading{false};
  std::mutex m_loaderLock;  // guards m_loader
  std::thread m_loader;
};

}  // namespace ZEL
