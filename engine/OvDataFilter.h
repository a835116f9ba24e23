// OvDataFilter: the one entry point of the trace engine. Derives app ids, keeps the table of
// applications seen since start, applies the APP strategy, queues records for the workers,
// watches heartbeats and owns the engine message queue of the loopback log server.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "engine/MsgQueue.h"
#include "engine/OvDataProcess.h"
#include "store/OvDatabase.h"  // AppInfo

namespace ZEL {

// One application that sends heartbeats.
struct HeartbeatState {
  std::int32_t missed = 0;  // monitor passes without a heartbeat
  bool seen = true;         // set by every heartbeat
};

class OvDataFilter {
 public:
  // Time between two heartbeat-monitor passes.
  static constexpr std::chrono::milliseconds kHeartbeatPeriod{30000};
  // Passes without a heartbeat after which an application counts as stopped.
  static constexpr std::int32_t kMaxMissedPasses = 3;
  // Action data beyond this many bytes is cut off.
  static constexpr std::size_t kMaxActionData = 2048;

  // What the service always runs with; tests pass shorter periods and smaller bounds.
  struct Settings {
    std::chrono::milliseconds heartbeatPeriod = kHeartbeatPeriod;
    OvDataProcess::Limits process;
    std::size_t messageQueueMax = MsgQueue::kMaxQueued;
    std::size_t messageQueueMaxBytes = MsgQueue::kMaxQueuedBytes;
  };
  // Builds the workers and the message queue and starts every thread.
  explicit OvDataFilter(std::chrono::milliseconds heartbeatPeriod = kHeartbeatPeriod);
  explicit OvDataFilter(const Settings& settings);
  // Stops the heartbeat monitor, then the message queue, then the workers (which first write
  // everything still queued).
  virtual ~OvDataFilter();
  OvDataFilter(const OvDataFilter&) = delete;
  OvDataFilter& operator=(const OvDataFilter&) = delete;

  using Clock = std::chrono::steady_clock;

  // Returns the app id of name + version (never fails) and records the application.
  std::string registerApp(const std::string& name, const std::string& version);
  // The reports. Each is false only when it was refused: its queue stayed full from `since` (when
  // the report arrived) to the end of the workers' wait for room. One that is ignored (an unknown
  // or uncollected application, an event type above 4) counts as taken.
  // Types 0 to 4; 3 is the application's start, 4 its stop. Other types are ignored.
  bool logEvent(const std::string& appId, std::uint32_t type, Clock::time_point since = Clock::now());
  bool logAction(const std::string& appId, const std::string& name, const std::string& data,
                 Clock::time_point since = Clock::now());
  bool logActionCount(const std::string& appId, const std::string& name, std::int32_t count,
                      Clock::time_point since = Clock::now());
  void heartbeat(const std::string& appId);
  // Whether the APP strategy collects the application of that name (OvDataProcess::collection).
  AppCollection collection(const std::string& appName) const;

  // What the destructor does: stops the monitor, the message queue and the workers, which first
  // write what they hold. Returns the reports it accepted and could not write (the database took
  // none); once stopped, it does nothing and returns 0.
  std::uint64_t stop();
  // SQLite's result code of the writes that failed those reports (0 when none was lost).
  int lossResult() const { return m_lossResult; }

  // The app id of name + version: Base64 with "A" as pad character, or "App" and a number
  // (the same within one second) when both are empty.
  static std::string makeAppId(const std::string& name, const std::string& version);

  // Observation, for the service's own diagnostics and tests.
  OvDataProcess* dataProcess() const { return m_dataProcess.get(); }
  MsgQueue* msgQueue() const { return m_msgQueue.get(); }
  bool isRegistered(const std::string& appId) const;
  // False when the app id has no heartbeat entry; passes, when given, receives monitorPasses()
  // read at the same moment.
  bool heartbeatState(const std::string& appId, HeartbeatState& out, std::uint64_t* passes = nullptr) const;
  std::chrono::milliseconds heartbeatPeriod() const { return m_heartbeatPeriod; }
  // Heartbeat-monitor passes completed so far.
  std::uint64_t monitorPasses() const;

 private:
  // The application is registered and the APP strategy collects it.
  bool collected(const std::string& appId);
  // When a report that arrived at since stops waiting for room.
  Clock::time_point deadline(Clock::time_point since) const;
  // "Started." is said for an application's first start in each second; the others of that second
  // are counted and said in one line before its next "Started." (or at the stop). A line per start
  // would have every commit of the workers wait for the log's writes to reach the disk too.
  void sayStarted(const std::string& name);
  void sayUnsaidStarts();
  void startHeartbeatMonitor();
  void stopHeartbeatMonitor();
  void monitorLoop();
  void monitorPass();

  const Settings m_settings;
  const std::chrono::milliseconds m_heartbeatPeriod;
  bool m_stopped = false;
  int m_lossResult = 0;
  bool m_running = false;  // guarded by m_monitorLock
  std::map<std::string, AppInfo> m_apps;  // guarded by m_appLock
  std::map<std::string, std::unique_ptr<HeartbeatState>> m_heartbeats;  // guarded by m_heartbeatLock
  std::unique_ptr<OvDataProcess> m_dataProcess;
  std::unique_ptr<MsgQueue> m_msgQueue;
  std::mutex m_monitorLock;
  std::condition_variable m_monitorCond;
  std::thread m_monitorThread;
  std::uint64_t m_passes = 0;  // guarded by m_heartbeatLock
  struct StartLine {
    std::int64_t second = -1;  // of the last "Started." line
    std::uint64_t unsaid = 0;  // starts since that line
  };
  std::mutex m_startLineLock;
  std::map<std::string, StartLine> m_startLines;  // by application name; guarded by m_startLineLock

  // Lock order: the heartbeat lock may be held while the app lock is taken, never the reverse.
  mutable std::shared_mutex m_appLock;  // shared for look-ups: every report passes one
  mutable std::mutex m_heartbeatLock;
};

}  // namespace ZEL
