// OvScheduler: when the service talks to the statistics server. It fetches the strategies, runs
// the upload passes on the post timer, falls back to the drop timer while the server cannot be
// reached or uploading is off, trims the tables, keeps the time shift right when the local clock is
// set, posts the machine description at start, and asks for the service's end after a fixed amount
// of timer activity.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "store/OvDatabase.h"
#include "upload/HttpClient.h"
#include "upload/MessageBridge.h"
#include "upload/OvProtocol.h"
#include "upload/StrategyDispatch.h"
#include "upload/SysInfoPost.h"

namespace ZEL {

class OvScheduler;

// Every period, pause, limit and count of the scheduler and its passes. The service runs with
// these defaults; tests pass shorter ones.
struct SchedulerSettings {
  std::int32_t postPeriod = 60;        // seconds between passes until a POST strategy says otherwise
  std::int32_t minPostPeriod = 60;     // bounds of a POST strategy's period
  std::int32_t maxPostPeriod = 14400;
  std::int32_t dropPeriod = 60;        // seconds of a drop round
  std::int64_t exitBudget = 36000;     // seconds of timer rounds after which the service ends
  // How long one second of the post and drop periods lasts on their timers. Tests shorten it to run
  // hours of rounds in seconds; the exit budget still counts the periods' own seconds.
  std::chrono::microseconds periodSecond{std::chrono::seconds(1)};
  std::int32_t logEvery = 10;          // "... Timer Expired." at the 11th expiry and every 10th after
  std::chrono::milliseconds startPause{100};    // longest wait for the timer thread to run before the others start
  std::chrono::milliseconds clockSleep{3000};   // the time thread's sleep
  std::int64_t clockJumpSeconds = 60;  // a wall clock that moved more than this beside the monotonic one was set
  std::int32_t batchRows = 40;         // action rows per upload message, events read at a time
  std::int32_t trimAbove = 20000;      // a table with more rows is trimmed ...
  std::int32_t trimTo = 16000;         // ... down to this many, the newest
  std::int32_t sysInfoRetries = 3;     // further posts after a failed first post at start
  std::chrono::milliseconds sysInfoRetryWait{60000};
  HttpLimits http;
  std::optional<ServerSetting> server;  // the registry's or the build's when not given

  // The system-information posts at start (on the system-information thread) and on request
  // (on the caller's thread); empty ones post through the scheduler's SysInfoPoster.
  std::function<void(OvScheduler&)> postSysInfoAtStart;
  std::function<void(OvScheduler&)> postSysInfoNow;
  // The workers reread AppStrategyTbl (the service hands in its data-processing object's reload).
  std::function<void()> reloadAppStrategy;
  // Called on the timer thread once the exit rule holds: the service ends through its stop routine.
  std::function<void()> requestExit;
  // Builds the message-center bridge (client id "ZEL", the installed version, the database's
  // device id); without one the scheduler has none and applies what it fetches itself.
  MessageBridgeFactory bridgeFactory;
};

class OvScheduler {
 public:
  // A pass deletes the accepted rows after at most this many accepted messages or this long, whichever
  // comes first; in between they are only marked (AcceptedMark), which a crash does not undo.
  static constexpr int kMarkedMessages = 64;
  static constexpr std::chrono::seconds kMarkedFor{1};
  // Action messages read and built ahead at a time.
  static constexpr std::size_t kMessagesPerRead = 4;
  explicit OvScheduler(SchedulerSettings settings = {});
  // Stops (when Start ran), ends the system-information thread, then frees what the threads used.
  virtual ~OvScheduler();
  OvScheduler(const OvScheduler&) = delete;
  OvScheduler& operator=(const OvScheduler&) = delete;

  // The bridge, the timer thread (strategy fetch, then the post timer), the time thread, the
  // system-information thread.
  void Start();
  // Ends the HTTP request under way (and fails every later one), the bridge, the timers, the time
  // thread and any pass started by StartPost, and waits for them; a pass ends between two
  // messages. Safe to call more than once.
  void Stop();

  // A POST strategy: the switch, and the period (bounded) or, when it is 0 or less, a pass now.
  void StartPost(bool start, std::int32_t period);
  // Posts the machine description now (a pushed request).
  void PostSysInfo();

  // The upload passes and the trim.
  void UploadAll();
  void UploadEvents();
  void UploadActions(const std::string& appId);
  void CapTables();
  bool GetStrategy();

  // What the system-information posts and the message-center bridge use.
  OvDatabase& database() { return *m_db; }
  OvProtocol& protocol() { return *m_protocol; }
  HttpClient& http() { return *m_http; }
  StrategyDispatcher& strategies() { return *m_dispatcher; }
  // Null when the settings had no bridge factory or it built none.
  MessageBridge* bridge() { return m_bridge.get(); }
  // A deciphered strategy, through the bridge when there is one: both roads end in the same code.
  std::int32_t applyStrategy(const std::string& doc);
  const SchedulerSettings& settings() const { return m_settings; }
  const std::string& installedVersion() const { return m_version; }
  // Waits on the wait condition for up to d; false once the scheduler is being destroyed.
  bool waitSysInfo(std::chrono::milliseconds d);
  // Set when Start launches the system-information thread, cleared when the scheduler is destroyed.
  bool sysInfoRunning() const { return m_sysInfoRunning.load(); }

  // Observation, for diagnostics and tests.
  bool postSwitch() const { return m_postSwitch.load(); }
  std::int32_t postPeriod() const { return m_postPeriod.load(); }
  std::int64_t exitSeconds() const { return m_exitSeconds.load(); }
  bool uploading() const { return m_uploading.load(); }
  int postExpiries() const { return m_postExpiries.load(); }
  int dropExpiries() const { return m_dropExpiries.load(); }
  int clockChecks() const { return m_clockChecks.load(); }  // sleeps of the time thread so far

 private:
  bool fetchStrategy(std::int32_t type);
  bool strategiesKnown();
  void armPost();
  void armDrop();
  void onPostTimer(const boost::system::error_code& ec);
  void onDropTimer(const boost::system::error_code& ec);
  // Counts a round of `seconds` towards the exit; true when the exit rule now holds.
  bool countRound(std::int64_t seconds, const char* line);
  void countExpiry(std::int32_t& counter, const char* line);
  void uploadAndTrim();
  // One table's part of a pass: at most `remaining` rows (those stored when it began), oldest first,
  // each message deleted once the server accepted it. A failed post ends it; a failed delete ends it
  // and holds the table (undeleted = the last accepted id) until a later pass's delete succeeds.
  struct Message {
    std::int64_t lastId = 0;  // the message's last row
    std::string body;         // empty: cannot be posted
  };
  struct Batch {
    std::vector<Message> messages;
    int rows = 0;
  };
  using ReadBatch = std::function<bool(std::int64_t after, Batch& out)>;  // false: the read failed
  using DeleteUpTo = std::function<bool(std::int64_t lastId)>;
  // A table's delete of the accepted rows and its mark of them (false: not marked).
  struct Deletes {
    DeleteUpTo upTo, mark;
  };
  void uploadTable(int remaining, const ReadBatch& read, const Deletes& deletes,
                   std::optional<std::int64_t>& undeleted, const std::function<void()>& sayDeleteFailed);
  bool anyUndeleted() const;
  // The held delete retried; true when the table may be posted.
  static bool settle(std::optional<std::int64_t>& undeleted, const DeleteUpTo& deleteUpTo);
  void timerLoop();
  void timeLoop();
  void sysInfoLoop();
  bool stopping() const { return m_stopping.load(); }

  const SchedulerSettings m_settings;
  std::unique_ptr<MessageBridge> m_bridge;  // started first and stopped first, freed before the rest
  std::unique_ptr<HttpClient> m_http;
  OvDatabase* m_db = nullptr;
  OvProtocol* m_protocol = nullptr;
  std::unique_ptr<StrategyDispatcher> m_dispatcher;
  std::string m_version = "0.0.0.0";

  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::steady_timer m_postTimer;
  boost::asio::steady_timer m_dropTimer;

  std::atomic<std::int64_t> m_exitSeconds{0};  // never reset
  std::atomic<bool> m_uploading{false};
  std::atomic<std::int32_t> m_postPeriod;
  std::int32_t m_armedPeriod = 0;  // timer thread only
  std::atomic<bool> m_postSwitch{true};
  std::atomic<bool> m_stopping{false};
  bool m_exited = false;  // timer thread only
  std::int32_t m_dropLog = 0;  // timer thread only
  std::int32_t m_postLog = 0;  // timer thread only
  std::atomic<int> m_postExpiries{0}, m_dropExpiries{0}, m_clockChecks{0};
  // Tables whose accepted rows could not be deleted: the last accepted id, events and per app id.
  // Kept in memory; only the pass uses them, and one pass runs at a time.
  std::optional<std::int64_t> m_undeletedEvents;
  std::map<std::string, std::optional<std::int64_t>> m_undeletedActions;

  std::mutex m_threadLock;  // Start and Stop
  bool m_started = false;
  bool m_stopped = false;
  std::thread m_timerThread;
  std::thread m_timeThread;
  std::mutex m_postThreadLock;  // the StartPost thread
  std::thread m_postThread;
  std::atomic<bool> m_postThreadDone{true};

  std::mutex m_waitLock;  // with m_waitCond: the time thread's sleep and the sysinfo retries
  std::condition_variable m_waitCond;
  bool m_ending = false;  // guarded by m_waitLock: the scheduler is being destroyed
  std::atomic<bool> m_sysInfoRunning{false};
  std::thread m_sysInfoThread;
  std::unique_ptr<SysInfoPoster> m_poster;  // uses m_http and the protocol: made after, freed before
  bool m_timerRunning = false;              // guarded by m_waitLock: the timer thread has begun
};

}  // namespace ZEL
