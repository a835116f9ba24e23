#include "engine/OvDataFilter.h"

#include <utility>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <ctime>
#include <exception>
#include <new>

#include "platform/core/threads.h"
#include "engine/MsgQueue.h"
#include "engine/OvDataProcess.h"
#include "servicelog/servicelog.h"

namespace ZEL {

namespace {
// At most max bytes of UTF-8 text, cut back to the last whole character: a character split in two
// would reach the upload as invalid text. Bytes that are not UTF-8 are cut as they stand (at most
// three are given back).
std::size_t lengthCutAtCharacter(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = max;
  return n;
}
}  // namespace

namespace {

constexpr std::uint32_t kEventStart = 3;
constexpr std::uint32_t kEventStop = 4;
constexpr std::uint32_t kLastEventType = 4;

std::string base64WithAPad(const std::string& key) {
  using namespace boost::archive::iterators;
  using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  std::string out(Encoder(key.begin()), Encoder(key.end()));
  out.append((3 - key.size() % 3) % 3, 'A');
  return out;
}

// The generator of the C standard's reference implementation (0 to 32767), kept local so that
// the process-wide rand() state of other code is left alone; seeded with the time, it gives the
// same number for every call within one second.
int timeSeededNumber() {
  unsigned long next = static_cast<unsigned long>(std::time(nullptr));
  next = next * 1103515245UL + 12345UL;
  return static_cast<int>((next / 65536UL) % 32768UL);
}

}  // namespace

std::string OvDataFilter::makeAppId(const std::string& name, const std::string& version) {
  std::string id;
  try {
    id = base64WithAPad(name + version);
  } catch (const std::exception&) {
    id.clear();
  }
  if (id.empty()) id = "App" + std::to_string(timeSeededNumber());
  return id;
}

namespace {
OvDataFilter::Settings withPeriod(std::chrono::milliseconds heartbeatPeriod) {
  OvDataFilter::Settings s;
  s.heartbeatPeriod = heartbeatPeriod;
  return s;
}
}  // namespace

OvDataFilter::OvDataFilter(std::chrono::milliseconds heartbeatPeriod) : OvDataFilter(withPeriod(heartbeatPeriod)) {}

OvDataFilter::OvDataFilter(const Settings& settings)
    : m_settings(settings), m_heartbeatPeriod(settings.heartbeatPeriod) {
  checkLogSize();
  try {
    m_dataProcess = std::make_unique<OvDataProcess>(m_settings.process);
  } catch (const std::exception& e) {
    writeLog(4, "%s", e.what());
  }
  writeLog(2, "Start Event Worker.");
  if (m_dataProcess) m_dataProcess->startEventWorker();
  writeLog(2, "Start App Worker.");
  if (m_dataProcess) m_dataProcess->startActionWorker();
  writeLog(2, "Start Trace Worker.");
  if (m_dataProcess) m_dataProcess->loadAppStrategy();

  startHeartbeatMonitor();

  // The owner is set before the start: a message may arrive as soon as the server listens.
  m_msgQueue = std::make_unique<MsgQueue>(defaultServerSettings(), MsgQueue::kWaitPeriod, m_settings.messageQueueMax,
                                          m_settings.messageQueueMaxBytes);
  m_msgQueue->setOwner(this);
  m_msgQueue->start();
}

OvDataFilter::~OvDataFilter() { stop(); }

std::uint64_t OvDataFilter::stop() {
  if (m_stopped) return 0;
  m_stopped = true;
  stopHeartbeatMonitor();
  std::uint64_t lost = 0;
  if (m_msgQueue) {
    m_msgQueue->stop();
    lost += m_msgQueue->lostAtStop();
    m_msgQueue.reset();
  }
  sayUnsaidStarts();
  if (m_dataProcess) {
    m_dataProcess->stopWorkers();
    lost += m_dataProcess->lostAtStop();
    if (lost > 0) m_lossResult = m_dataProcess->lossResult();
    m_dataProcess.reset();
  }
  std::lock_guard<std::mutex> hb(m_heartbeatLock);
  m_heartbeats.clear();
  std::lock_guard<std::shared_mutex> apps(m_appLock);
  m_apps.clear();
  return lost;
}

// ---- the five operations ----

std::string OvDataFilter::registerApp(const std::string& name, const std::string& version) {
  std::string appId = makeAppId(name, version);
  AppInfo info{appId, name, version};
  bool added = false;
  {
    std::lock_guard<std::shared_mutex> lock(m_appLock);
    added = m_apps.emplace(appId, info).second;
  }
  // Written outside the table's lock: reports of other applications never wait for the disk.
  if (added && m_dataProcess && m_dataProcess->database() != nullptr) m_dataProcess->database()->InsertAppInfo(info);
  return appId;
}

OvDataFilter::Clock::time_point OvDataFilter::deadline(Clock::time_point since) const {
  return since + m_dataProcess->limits().fullQueueWait;
}

bool OvDataFilter::logEvent(const std::string& appId, std::uint32_t type, Clock::time_point since) {
  if (type > kLastEventType) return true;
  EventItem item;
  AppInfo stopped;
  {
    // The lines are written after the table's lock is let go: other applications' reports never
    // wait on the log. A stop takes the application out at once, so that of two stops only one
    // is recorded.
    // Only a stop changes the table; every other event reads it under the shared lock.
    std::shared_lock<std::shared_mutex> reading(m_appLock, std::defer_lock);
    std::unique_lock<std::shared_mutex> changing(m_appLock, std::defer_lock);
    if (type == kEventStop)
      changing.lock();
    else
      reading.lock();
    auto unlock = [&] {
      if (reading.owns_lock()) reading.unlock();
      if (changing.owns_lock()) changing.unlock();
    };
    auto it = m_apps.find(appId);
    if (it == m_apps.end()) {
      unlock();
      writeLog(2, "AppId [%s] Not Found for event [%d].", appId.c_str(), static_cast<int>(type));
      return true;
    }
    if (!m_dataProcess || !m_dataProcess->isAppEnabled(it->second.name)) {
      unlock();
      writeLog(2, "DataBase is not ready for AppId [%s] with event [%d].", appId.c_str(), static_cast<int>(type));
      return true;
    }
    item.type = static_cast<std::int32_t>(type);
    item.name = it->second.name;
    item.version = it->second.version;
    item.metrics = type == kEventStart;
    if (type == kEventStop) {
      stopped = std::move(it->second);
      m_apps.erase(it);
    }
  }
  // Queued before anything is said: a refused start is not logged as one, and a refused stop
  // gives the application back its place (unless it registered again meanwhile).
  const std::string name = item.name;
  if (!m_dataProcess->pushEvent(std::move(item), deadline(since))) {
    if (type == kEventStop) {
      std::lock_guard<std::shared_mutex> lock(m_appLock);
      m_apps.emplace(appId, std::move(stopped));
    }
    return false;
  }
  if (type == kEventStart)
    sayStarted(name);
  else if (type == kEventStop)
    writeLog(2, "%s %s", name.c_str(), "Stoped.");
  return true;
}

void OvDataFilter::sayStarted(const std::string& name) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::uint64_t unsaid = 0;
  {
    std::lock_guard<std::mutex> lock(m_startLineLock);
    // Names whose every start has been said are forgotten once there are many.
    if (m_startLines.size() >= 256)
      for (auto it = m_startLines.begin(); it != m_startLines.end();)
        it = it->second.unsaid == 0 && it->first != name ? m_startLines.erase(it) : std::next(it);
    StartLine& line = m_startLines[name];
    if (line.second == second) {
      ++line.unsaid;
      return;
    }
    unsaid = line.unsaid;
    line = StartLine{second, 0};
  }
  if (unsaid > 0)
    writeLog(2, "%s: %llu more starts after its last Started. line.", name.c_str(),
             static_cast<unsigned long long>(unsaid));
  writeLog(2, "%s %s", name.c_str(), "Started.");
}

void OvDataFilter::sayUnsaidStarts() {
  std::map<std::string, StartLine> lines;
  {
    std::lock_guard<std::mutex> lock(m_startLineLock);
    lines.swap(m_startLines);
  }
  for (const auto& [name, line] : lines)
    if (line.unsaid > 0)
      writeLog(2, "%s: %llu more starts after its last Started. line.", name.c_str(),
               static_cast<unsigned long long>(line.unsaid));
}

bool OvDataFilter::collected(const std::string& appId) {
  // The strategy is asked under the table's shared lock (nothing takes the two the other way round),
  // so that the name need not be copied out for every report.
  std::shared_lock<std::shared_mutex> lock(m_appLock);
  auto it = m_apps.find(appId);
  return it != m_apps.end() && m_dataProcess && m_dataProcess->isAppEnabled(it->second.name);
}

bool OvDataFilter::logAction(const std::string& appId, const std::string& name, const std::string& data,
                             Clock::time_point since) {
  // The table's lock is held for the look-up only: every client's reports pass it.
  if (!collected(appId)) return true;
  ActionItem item = OvDataProcess::spareAction();
  item.type = 5;
  item.appId.assign(appId);
  item.key.assign(name);
  item.count = 1;
  item.data.assign(data, 0, lengthCutAtCharacter(data, kMaxActionData));
  return m_dataProcess->pushAction(std::move(item), deadline(since));
}

bool OvDataFilter::logActionCount(const std::string& appId, const std::string& name, std::int32_t count,
                                  Clock::time_point since) {
  if (!collected(appId)) return true;
  ActionItem item;
  item.type = 5;
  item.appId = appId;
  item.key = name;
  item.count = count;
  return m_dataProcess->pushAction(std::move(item), deadline(since));
}

void OvDataFilter::heartbeat(const std::string& appId) {
  std::lock_guard<std::mutex> lock(m_heartbeatLock);
  auto it = m_heartbeats.find(appId);
  if (it == m_heartbeats.end()) {
    m_heartbeats.emplace(appId, std::make_unique<HeartbeatState>());
  } else {
    it->second->seen = true;
    it->second->missed = 0;
  }
}

AppCollection OvDataFilter::collection(const std::string& appName) const {
  return m_dataProcess ? m_dataProcess->collection(appName) : AppCollection::Unknown;
}

// ---- observation ----

bool OvDataFilter::isRegistered(const std::string& appId) const {
  std::shared_lock<std::shared_mutex> lock(m_appLock);
  return m_apps.find(appId) != m_apps.end();
}

bool OvDataFilter::heartbeatState(const std::string& appId, HeartbeatState& out, std::uint64_t* passes) const {
  std::lock_guard<std::mutex> lock(m_heartbeatLock);
  if (passes != nullptr) *passes = m_passes;
  auto it = m_heartbeats.find(appId);
  if (it == m_heartbeats.end()) return false;
  out = *it->second;
  return true;
}

std::uint64_t OvDataFilter::monitorPasses() const {
  std::lock_guard<std::mutex> lock(m_heartbeatLock);
  return m_passes;
}

// ---- heartbeat monitor ----

void OvDataFilter::startHeartbeatMonitor() {
  {
    std::lock_guard<std::mutex> lock(m_monitorLock);
    if (m_running) return;
    m_running = true;
  }
  m_monitorThread = ovl::platform::startThread(&OvDataFilter::monitorLoop, this);
  writeLog(2, "%s", "HB Started.");
}

void OvDataFilter::stopHeartbeatMonitor() {
  {
    // Under the lock, so the monitor sees the request whether it waits or is about to.
    std::lock_guard<std::mutex> lock(m_monitorLock);
    m_running = false;
    m_monitorCond.notify_all();
  }
  if (m_monitorThread.joinable()) {
    m_monitorThread.join();
    writeLog(2, "%s", "HB Stoped.");
  }
}

void OvDataFilter::monitorLoop() {
  std::unique_lock<std::mutex> lock(m_monitorLock);
  while (m_running) {
    lock.unlock();
    monitorPass();
    lock.lock();
    m_monitorCond.wait_for(lock, m_heartbeatPeriod, [this] { return !m_running; });
  }
}

void OvDataFilter::monitorPass() {
  std::lock_guard<std::mutex> lock(m_heartbeatLock);
  writeLog(1, "HB: %d", static_cast<int>(m_heartbeats.size()));
  for (auto it = m_heartbeats.begin(); it != m_heartbeats.end();) {
    HeartbeatState& state = *it->second;
    if (state.seen) {
      state.missed = 0;
      state.seen = false;
      ++it;
      continue;
    }
    if (++state.missed >= kMaxMissedPasses) {
      // A stop the full event queue refused is asked again at the next pass.
      if (!logEvent(it->first, kEventStop)) {
        ++it;
        continue;
      }
      writeLog(1, "%s %s", it->first.c_str(), "Removed.");
      it = m_heartbeats.erase(it);
      continue;
    }
    ++it;
  }
  ++m_passes;
}

}  // namespace ZEL
