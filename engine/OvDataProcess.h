// OvDataProcess: the data-processing workers. Events go one by one into EventTbl, actions in
// transactions into the table of their application; each queue has one worker thread so that no
// caller of the trace interface waits for the disk. Also holds the APP strategy in memory.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/OvDatabase.h"

namespace ZEL {

class OvDataProcess {
 public:
  struct Limits {
    // Most rows written in one transaction, for actions and for events.
    std::size_t actionsPerTransaction = 100;
    // Longest wait for a started worker or strategy loader to say it is ready.
    std::chrono::milliseconds startPause{100};
    // After a write the database refused (full disk, read-only file...), the rows stay queued and
    // are written again after this pause.
    std::chrono::milliseconds retryPause{1000};
    // Once stopped, a worker whose writes keep failing gives up after this many attempts.
    unsigned attemptsAtStop = 3;
    // Bound of each queue: rows and bytes of text, so that a database that takes no writes cannot
    // grow the process without end. A report that finds its queue full waits for room (its caller
    // is held back); one that finds none within its wait is refused and said in the log.
    std::size_t maxQueuedRows = 500000;
    std::size_t maxQueuedBytes = 256u << 20;
    // How long a report of the trace interface waits for room in a full queue.
    std::chrono::milliseconds fullQueueWait{10000};
  };
  using Deadline = std::chrono::steady_clock::time_point;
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
  // The same as clients are told it: Unknown until the strategy in memory is one that came in this
  // run of the service.
  AppCollection collection(const std::string& appName);
  // False when the queue is full and the report was not taken: at once, or, with a deadline, when
  // no room came before it.
  bool pushEvent(EventItem item);
  bool pushAction(ActionItem item);
  bool pushEvent(EventItem item, Deadline until);
  bool pushAction(ActionItem item, Deadline until);
  // A record to fill and push: one whose texts' storage a written row left behind, when the calling
  // thread has one, so that in a steady flow neither it nor the worker allocates or frees per row.
  static ActionItem spareAction();
  // Each starts its worker once, when the database exists.
  void startEventWorker();
  void startActionWorker();
  // Reloads the strategy from AppStrategyTbl on a thread of its own; an empty table clears it.
  // Does nothing once destruction has begun.
  void loadAppStrategy();
  // The reload of the object the database holds, if any, safe against its destruction.
  static void reloadThrough(OvDatabase& db);
  // Both workers write what is still queued, then end; returns once both threads have ended.
  void stopWorkers();

  OvDatabase* database() const { return m_db; }
  // Entries of the strategy in memory.
  std::size_t strategySize();
  // Reports queued and not yet written.
  std::size_t queuedEvents();
  std::size_t queuedActions();
  const Limits& limits() const { return m_limits; }
  // Rows the workers gave up at a stop because the database took no writes, and SQLite's result
  // code of the last write that failed them (0 when none was lost).
  std::uint64_t lostAtStop() const { return m_lostAtStop.load(); }
  int lossResult() const { return m_lossResult.load(); }

 private:
  // One queue and the thread that drains it into the database.
  template <class Item>
  struct Worker {
    std::mutex queueLock;  // guards everything below but the thread
    std::condition_variable cond;
    std::condition_variable room;  // producers that found the queue full wait on it
    std::size_t roomWaiters = 0;
    std::deque<Item> queue;
    std::size_t taken = 0;        // rows the worker holds out of the queue while it writes them
    std::vector<Item> spare;      // written rows, whose storage a producer takes over in push
    std::size_t queuedBytes = 0;  // of the queue and of the rows taken
    bool running = false;
    bool ready = false;
    bool started = false;
    std::chrono::steady_clock::time_point lastRefusalLog{}, lastHoldLog{};
    std::thread thread;
  };
  enum class BatchResult { Written, Kept };

  void pruneAppTables();
  template <class Item>
  bool push(Worker<Item>& w, Item item, const char* what, const Deadline* until);
  // Wakes the producers waiting for room; under the queue lock.
  template <class Item>
  void roomFreed(Worker<Item>& w);
  template <class Item>
  void start(Worker<Item>& w, void (OvDataProcess::*loop)());
  template <class Item>
  void drain(Worker<Item>& w, const char* what, const char* exitLine);
  template <class Item>
  void stopWorker(Worker<Item>& w);
  void actionLoop();
  void eventLoop();
  // Writes one batch in one transaction; Kept when the database took none of it.
  BatchResult writeBatch(const std::vector<ActionItem>& batch);
  BatchResult writeBatch(const std::vector<EventItem>& batch);
  // A row the database refuses for what it holds (not for the state of the disk) is dropped.
  bool insertOrDrop(const ActionItem& item, bool& transient);
  bool insertOrDrop(const EventItem& item, bool& transient);
  void strategyLoader();

  const Limits m_limits;
  const CommitObserver m_onCommit;
  std::atomic<std::uint64_t> m_lostAtStop{0};
  std::atomic<int> m_lossResult{0};
  Worker<ActionItem> m_actionWorker;
  Worker<EventItem> m_eventWorker;
  std::shared_mutex m_strategyLock;  // read by every report's caller, written by the loader
  std::map<std::string, std::unique_ptr<AppStrategyEntry>> m_strategy;
  bool m_strategyReceived = false;  // with m_strategy: it came in this run (guarded by m_strategyLock)
  OvDatabase* m_db = nullptr;

  std::atomic<bool> m_loading{false};
  std::mutex m_loaderLock;  // guards m_loader and m_closing
  bool m_closing = false;   // the destructor has begun: no new reload
  std::mutex m_loaderDoneLock;  // guards m_loaderDone
  std::condition_variable m_loaderCond;
  bool m_loaderDone = false;
  std::thread m_loader;
};

}  // namespace ZEL
