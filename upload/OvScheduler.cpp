#include "upload/OvScheduler.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/core/threads.h"
#include "servicelog/servicelog.h"
#include "sysinfo/DeviceIdentity.h"

namespace ZEL {

namespace {

std::vector<std::string> splitAppIds(const std::string& ids) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = ids.find(';', begin)) != std::string::npos; begin = end + 1)
    if (end > begin) out.push_back(ids.substr(begin, end - begin));
  if (begin < ids.size()) out.push_back(ids.substr(begin));
  return out;
}

// Runs one job at a time on a thread of its own, for as long as it lives.
class Ahead {
 public:
  Ahead() = default;
  ~Ahead() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_ending = true;
    }
    m_cond.notify_all();
    m_thread.join();
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // job runs on the thread; the caller waits for it before it starts another or reads its results.
  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_job = std::move(job);
    }
    if (!m_thread.joinable()) m_thread = ovl::platform::startThread([this] { loop(); });
    m_cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_cond.wait(hold, [this] { return !m_job; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_cond.wait(hold, [this] { return m_job || m_ending; });
      if (!m_job) return;
      hold.unlock();
      m_job();
      hold.lock();
      m_job = nullptr;
      m_cond.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_cond;
  std::function<void()> m_job;  // set while a job waits or runs
  bool m_ending = false;
  std::thread m_thread;
};

}  // namespace

OvScheduler::OvScheduler(SchedulerSettings settings)
    : m_settings(std::move(settings)),
      m_work(boost::asio::make_work_guard(m_io)),
      m_postTimer(m_io),
      m_dropTimer(m_io),
      m_postPeriod(m_settings.postPeriod) {
  checkLogSize();
  m_db = OvDatabase::GetInstance();
  m_http = std::make_unique<HttpClient>(m_settings.server ? *m_settings.server : readServerSetting(),
                                        m_settings.http);
  m_protocol = OvProtocol::holdInstance();
  if (!getInstalledVersion(m_version)) writeLog(3, "%s", "Get Zel installed version failed.");
  StrategyDispatcher::Hooks hooks;
  hooks.reloadAppStrategy = m_settings.reloadAppStrategy;
  hooks.startPost = [this](bool start, std::int32_t period) { StartPost(start, period); };
  hooks.postSysInfo = [this] { PostSysInfo(); };
  m_dispatcher = std::make_unique<StrategyDispatcher>(*m_protocol, *m_db, std::move(hooks));
  SysInfoPostLimits limits;
  limits.retries = m_settings.sysInfoRetries;
  limits.retryWait = m_settings.sysInfoRetryWait;
  m_poster = std::make_unique<SysInfoPoster>(*m_http, *m_protocol, m_db, limits);
  if (m_settings.bridgeFactory) {
    try {
      // The device id is still empty here unless a probe ran before: the bridge then logs in with
      // the per-application id of the message-center client.
      m_bridge = m_settings.bridgeFactory("ZEL", m_version, m_db->GetDeviceId());
    } catch (const std::exception& e) {
      writeLog(4, "%s %s", "Message-center bridge error:", e.what());
    }
    if (m_bridge) m_bridge->setScheduler(this);
  }
}

OvScheduler::~OvScheduler() {
  Stop();
  if (m_bridge) {
    m_bridge->setScheduler(nullptr);
    m_bridge.reset();
  }
  {
    std::lock_guard<std::mutex> hold(m_waitLock);
    m_ending = true;
  }
  m_sysInfoRunning.store(false);
  m_waitCond.notify_all();
  m_poster->stop();  // a post at start that waits between retries gives up at once
  if (m_sysInfoThread.joinable()) m_sysInfoThread.join();
  m_poster.reset();
  // Nothing runs any more that could use what follows.
  boost::system::error_code ec;
  m_postTimer.cancel(ec);
  if (ec) writeLog(4, "%s %s", "Post Timer Error:", ec.message().c_str());
  m_dropTimer.cancel(ec);
  if (ec) writeLog(4, "%s %s", "Drop Timer Error:", ec.message().c_str());
  m_dispatcher.reset();
  m_http.reset();
  OvProtocol::releaseInstance();
  m_protocol = nullptr;
}

// ---- start and stop ----

void OvScheduler::Start() {
  std::lock_guard<std::mutex> hold(m_threadLock);
  if (m_started || m_stopped) return;
  m_started = true;
  if (m_bridge) m_bridge->start();
  m_timerThread = ovl::platform::startThread([this] { timerLoop(); });
  {
    // Until the timer thread runs, rather than a fixed pause; bounded by the same time.
    std::unique_lock<std::mutex> wait(m_waitLock);
    m_waitCond.wait_for(wait, m_settings.startPause, [this] { return m_timerRunning; });
  }
  m_timeThread = ovl::platform::startThread([this] { timeLoop(); });
  m_sysInfoRunning.store(true);
  m_sysInfoThread = ovl::platform::startThread([this] { sysInfoLoop(); });
}

void OvScheduler::Stop() {
  std::lock_guard<std::mutex> hold(m_threadLock);
  if (m_stopped) return;
  m_stopped = true;
  // A request under way ends now (a post once answered, or after a short grace) rather than at
  // its time limit, and none starts any more: the threads joined below (and the bridge's, which
  // may be posting) are then free to end. A pushed request that waits for the first strategy fetch
  // gives up too; then no pushed strategy reaches the scheduler while it stops.
  m_http->stop();
  m_poster->stop();
  if (m_bridge) m_bridge->stop();
  {
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_stopping.store(true);  // also ends a pass between two messages
  }
  m_waitCond.notify_all();
  m_work.reset();
  m_io.stop();
  if (m_timeThread.joinable()) m_timeThread.join();
  if (m_timerThread.joinable()) m_timerThread.join();
  std::lock_guard<std::mutex> post(m_postThreadLock);
  if (m_postThread.joinable()) m_postThread.join();
}

void OvScheduler::timerLoop() {
  {
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_timerRunning = true;
  }
  m_waitCond.notify_all();
  try {
    // The post at start wraps its message once the first fetch has ended, whichever way it ended.
    struct FetchEnded {
      SysInfoPoster& poster;
      ~FetchEnded() { poster.strategyFetchEnded(); }
    } fetchEnded{*m_poster};
    GetStrategy();
  } catch (const std::exception& e) {
    writeLog(4, "%s %s", "Timer thread error:", e.what());
    return;
  }
  try {
    armPost();
    m_io.run();
  } catch (const std::exception& e) {
    // A timer that cannot be armed ends the event loop; the service goes on without uploads.
    writeLog(4, "%s %s", "Timer thread error:", e.what());
  }
}

// ---- timers ----

void OvScheduler::armPost() {
  if (stopping() || m_exited) return;
  m_armedPeriod = m_postPeriod.load();
  m_postTimer.expires_after(m_armedPeriod * m_settings.periodSecond);
  m_postTimer.async_wait([this](const boost::system::error_code& ec) { onPostTimer(ec); });
}

void OvScheduler::armDrop() {
  if (stopping() || m_exited) return;
  m_dropTimer.expires_after(m_settings.dropPeriod * m_settings.periodSecond);
  m_dropTimer.async_wait([this](const boost::system::error_code& ec) { onDropTimer(ec); });
}

void OvScheduler::countExpiry(std::int32_t& counter, const char* line) {
  if (counter == m_settings.logEvery) {
    writeLog(2, "%s", line);
    counter = 0;
  }
  ++counter;
}

bool OvScheduler::countRound(std::int64_t seconds, const char* line) {
  // A round counts the seconds it lasted: a drop round is not a whole post period.
  if (m_exitSeconds.fetch_add(seconds) + seconds < m_settings.exitBudget) return false;
  writeLog(2, "%s", line);
  m_exited = true;
  if (m_settings.requestExit) m_settings.requestExit();
  return true;
}

bool OvScheduler::strategiesKnown() { return !m_protocol->appIdsEmpty() && !m_protocol->keysEmpty(); }

void OvScheduler::uploadAndTrim() {
  UploadAll();
  // A server that refuses every post must not leave the tables growing.
  CapTables();
}

void OvScheduler::onPostTimer(const boost::system::error_code& ec) {
  if (ec) {
    writeLog(4, "%s %s", "Post Timer Error:", ec.message().c_str());
    return;
  }
  m_postExpiries.fetch_add(1);
  countExpiry(m_postLog, "Post Timer Expired.");
  if (stopping()) return;
  if (!m_postSwitch.load()) {
    CapTables();
    armDrop();
    return;
  }
  if (strategiesKnown()) {
    if (countRound(m_armedPeriod, "Exit timeout in Post Timer.")) return;
    uploadAndTrim();
    armPost();
    return;
  }
  // A fetch that worked counts its round, a failed one hands over to the drop rounds, which count:
  // a server whose replies apply nothing must not keep the service fetching for ever.
  if (!GetStrategy()) {
    armDrop();
    return;
  }
  if (countRound(m_armedPeriod, "Exit timeout in Post Timer.")) return;
  armPost();
}

void OvScheduler::onDropTimer(const boost::system::error_code& ec) {
  if (ec) {
    writeLog(4, "%s %s", "Drop Timer Error:", ec.message().c_str());
    return;
  }
  m_dropExpiries.fetch_add(1);
  countExpiry(m_dropLog, "Drop Timer Expired.");
  if (stopping()) return;
  // A server that answers the probe but not the strategy requests is no server to post to: the
  // round counts as a failed one.
  if (m_postSwitch.load() && m_http->probe()) {
    const bool known = strategiesKnown();
    if (known) uploadAndTrim();
    if (known || GetStrategy()) {
      armPost();
      return;
    }
  }
  if (countRound(m_settings.dropPeriod, "Exit timeout in Drop Timer.")) return;
  CapTables();
  armDrop();
}

// ---- strategies ----

bool OvScheduler::fetchStrategy(std::int32_t type) {
  if (stopping()) return false;
  std::string reply, message, doc;
  if (!m_http->get(m_http->strategyEndpoint() + OvProtocol::strategyQuery(type), reply)) return false;
  // A refused or unreadable reply is a request that worked: nothing is applied.
  if (m_protocol->parseGetReply(message, reply) && m_protocol->decryptMsg(message, doc, "")) applyStrategy(doc);
  return true;
}

std::int32_t OvScheduler::applyStrategy(const std::string& doc) {
  return m_bridge ? m_bridge->processStrategyMsg(doc) : m_dispatcher->processStrategyMsg(doc);
}

bool OvScheduler::GetStrategy() {
  writeLog(2, "%s", "Start to Get Strategy.");
  if (!m_protocol->timeReceived()) {
    if (!fetchStrategy(kMsgPostStrategy)) {
      writeLog(2, "%s", "Start to get POST strategy failed.");
      return false;
    }
    if (!fetchStrategy(kMsgTimeStrategy)) {
      writeLog(2, "%s", "Start to get TIME strategy failed.");
      return false;
    }
  }
  if (m_protocol->appIdsEmpty() && !fetchStrategy(kMsgAppStrategy)) {
    writeLog(2, "%s", "Start to get APP strategy failed.");
    return false;
  }
  if (!m_protocol->keysEmpty()) return true;
  if (!fetchStrategy(kMsgKeyStrategy)) {
    writeLog(2, "%s", "Start to get KEY strategy failed.");
    return false;
  }
  return true;
}

void OvScheduler::StartPost(bool start, std::int32_t period) {
  writeLog(2, "start post: %d, period: %d", start ? 1 : 0, period);
  m_postSwitch.store(start);
  if (!start) return;
  if (period > 0) {
    // The armed timer keeps its expiry; the period counts from the next arming.
    m_postPeriod.store(std::clamp(period, m_settings.minPostPeriod, m_settings.maxPostPeriod));
    return;
  }
  // Without the APP and KEY strategies every message would go out bare and be deleted.
  if (m_uploading.load() || !strategiesKnown()) return;
  // Not the start-and-stop lock: Stop holds that while it waits for the timer thread, which may be
  // the caller. Stop sets the flag before it takes this lock, so every thread started is joined.
  std::lock_guard<std::mutex> hold(m_postThreadLock);
  if (stopping() || !m_postThreadDone.load()) return;
  if (m_postThread.joinable()) m_postThread.join();  // the last one has ended
  m_postThreadDone.store(false);
  m_postThread = ovl::platform::startThread([this] {
    UploadAll();
    m_postThreadDone.store(true);
  });
}

// ---- the passes ----

void OvScheduler::UploadAll() {
  if (m_uploading.exchange(true)) return;  // another pass runs
  // Until the rows that the last run's mark names as accepted are deleted (the failure is in the
  // log), nothing is posted: they would go twice.
  if (m_db->SettleAcceptedMark()) {
    int count = 0;
    if (!m_db->CountEvents(count))
      writeLog(4, "%s", "Count Event failed.");
    else if (count > 0)
      UploadEvents();
    for (const std::string& appId : splitAppIds(m_db->GetAppIds())) {
      if (stopping()) break;
      UploadActions(appId);
    }
  }
  m_uploading.store(false);
}

bool OvScheduler::settle(std::optional<std::int64_t>& undeleted, const DeleteUpTo& deleteUpTo) {
  if (!undeleted) return true;
  // Said once, when the delete first failed; the rows stay unposted until it goes through.
  if (!deleteUpTo(*undeleted)) return false;
  undeleted.reset();
  return true;
}

void OvScheduler::uploadTable(int remaining, const ReadBatch& read, const Deletes& deletes,
                              std::optional<std::int64_t>& undeleted, const std::function<void()>& sayDeleteFailed) {
  if (!settle(undeleted, deletes.upTo)) return;
  // Accepted rows are marked after each message and deleted every few messages, on the read-ahead
  // thread while the next ones are posted: a crash sends again only the message whose answer it
  // did not see (the next start deletes what the mark names), and the deletes do not set the pace
  // of the pass. Without a mark (or while another table's delete is held) each message's rows are
  // deleted at once.
  const bool marking = !anyUndeleted();
  std::int64_t accepted = 0;   // the last row of the last accepted message
  std::int64_t deleted = 0;    // the id up to which a delete was made or is under way
  int sinceDelete = 0;         // accepted messages after it
  auto deletedAt = std::chrono::steady_clock::now();
  bool deleteFailed = false;
  Batch next;
  if (!read(0, next)) return;
  Ahead ahead;
  bool failed = false;
  while (!failed && remaining > 0 && !stopping() && !next.messages.empty()) {
    Batch current = std::move(next);
    // The next batch is read and built while this one is on its way; still one request at a time.
    // It is thrown away unsent when a post of this one fails.
    const bool more = remaining > current.rows;
    std::int64_t deleteTo = 0;
    if (sinceDelete > 0 &&
        (sinceDelete >= kMarkedMessages || std::chrono::steady_clock::now() - deletedAt >= kMarkedFor)) {
      deleteTo = deleted = accepted;
      sinceDelete = 0;
      deletedAt = std::chrono::steady_clock::now();
    }
    bool aheadDeleted = true;
    if (more || deleteTo > 0)
      ahead.start([&, more, deleteTo, after = current.messages.back().lastId] {
        if (deleteTo > 0) aheadDeleted = deletes.upTo(deleteTo);
        if (more && !read(after, next)) next.messages.clear();
      });
    for (const Message& m : current.messages) {
      if (stopping() || m.body.empty() || !m_http->post(m.body)) {
        failed = true;
        break;
      }
      accepted = m.lastId;
      ++sinceDelete;
      if (marking && deletes.mark(accepted)) continue;
      // Up to the message's last row: rows read after it have larger ids, so no row this pass has
      // not posted is touched.
      if (!deletes.upTo(accepted)) {
        deleteFailed = failed = true;
        break;
      }
      deleted = accepted;
      sinceDelete = 0;
    }
    ahead.wait();
    if (!aheadDeleted) deleteFailed = failed = true;
    if (!more) next.messages.clear();
    remaining -= current.rows;
  }
  // What was accepted before the end, a failed post or a stop is deleted too.
  if (!deleteFailed && accepted > deleted && !deletes.upTo(accepted)) deleteFailed = true;
  if (deleteFailed) {
    // Every accepted row is held: none of them is posted again until the delete goes through.
    undeleted = accepted;
    sayDeleteFailed();
  }
}

bool OvScheduler::anyUndeleted() const {
  if (m_undeletedEvents) return true;
  for (const auto& [app, id] : m_undeletedActions)
    if (id) return true;
  return false;
}

void OvScheduler::UploadEvents() {
  int remaining = 0;
  if (!m_db->CountEvents(remaining) || remaining == 0) return;
  const std::string deviceId = m_db->EnsureDeviceId();
  std::vector<StoredEvent> rows;
  // Each event is a message of its own, carrying the time of the event, not of the post.
  auto read = [&](std::int64_t after, Batch& b) {
    b = Batch{};
    if (!m_db->ReadEvents(after, m_settings.batchRows, rows)) return false;
    for (const StoredEvent& row : rows)
      b.messages.push_back({row.id, m_protocol->wrap(m_protocol->buildHeader(
                                                   {row.type, row.name, row.version, row.timestamp, deviceId}),
                                               row.name)});
    b.rows = static_cast<int>(rows.size());
    return true;
  };
  const Deletes deletes{[this](std::int64_t last) { return m_db->DeleteEventsUpTo(last); },
                        [this](std::int64_t last) { return m_db->MarkEventsAccepted(last); }};
  uploadTable(remaining, read, deletes, m_undeletedEvents, [] { writeLog(4, "%s", "Delete Events failed."); });
}

void OvScheduler::UploadActions(const std::string& appId) {
  int remaining = 0;
  if (!m_db->CountActions(appId, remaining) || remaining == 0) return;
  const AppInfo info = m_db->GetAppInfo(appId);
  const std::string deviceId = m_db->EnsureDeviceId();
  std::vector<StoredAction> rows, part;
  // A few messages of at most batchRows rows each, built straight from them: the read-ahead thread
  // is handed work a few messages at a time.
  const std::size_t perMessage = static_cast<std::size_t>(std::max(1, m_settings.batchRows));
  auto read = [&](std::int64_t after, Batch& b) {
    b = Batch{};
    if (!m_db->ReadActions(appId, after, static_cast<int>(perMessage * kMessagesPerRead), rows)) return false;
    for (std::size_t at = 0; at < rows.size(); at += perMessage) {
      part.assign(rows.begin() + static_cast<std::ptrdiff_t>(at),
                  rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + perMessage)));
      const UploadHeader header{kMsgActions, info.name, info.version, std::to_string(m_db->Now()), deviceId};
      b.messages.push_back({part.back().id, m_protocol->wrap(m_protocol->buildActionMessage(header, part), info.name)});
    }
    b.rows = static_cast<int>(rows.size());
    return true;
  };
  std::optional<std::int64_t>& undeleted = m_undeletedActions[appId];
  const std::string table = m_db->ActionTableName(appId);
  const Deletes deletes{[&](std::int64_t last) { return m_db->DeleteActionsUpTo(appId, last); },
                        [&](std::int64_t last) { return m_db->MarkActionsAccepted(table, last); }};
  uploadTable(remaining, read, deletes, undeleted,
              [&] { writeLog(4, "Delete Actions failed for AppId [%s].", appId.c_str()); });
  if (!undeleted) m_undeletedActions.erase(appId);
}

void OvScheduler::CapTables() {
  int deleted = 0;
  m_db->TrimEvents(m_settings.trimAbove, m_settings.trimTo, deleted);
  for (const std::string& appId : splitAppIds(m_db->GetAppIds())) {
    if (stopping()) break;
    m_db->TrimActions(appId, m_settings.trimAbove, m_settings.trimTo, deleted);
  }
}

// ---- the time thread ----

void OvScheduler::timeLoop() {
  writeLog(2, "%s", "Time thread start.");
  const std::int64_t limitMs = m_settings.clockJumpSeconds * 1000;
  std::unique_lock<std::mutex> hold(m_waitLock);
  while (!stopping()) {
    const Clock::Reading t0 = m_db->GetClock().read();
    m_waitCond.wait_for(hold, m_settings.clockSleep, [this] { return stopping(); });
    const Clock::Reading t1 = m_db->GetClock().read();
    // The wall clock's move beyond the time that passed (suspend included) is a clock that was set.
    const std::int64_t jumpMs = (t1.wallMs - t0.wallMs) - (t1.bootMs - t0.bootMs);
    if (jumpMs > limitMs || jumpMs < -limitMs) {
      hold.unlock();
      m_db->AdjustTimeShift(-(jumpMs >= 0 ? (jumpMs + 500) / 1000 : -((-jumpMs + 500) / 1000)));
      hold.lock();
    }
    m_clockChecks.fetch_add(1);
  }
  writeLog(2, "%s", "Time thread exit.");
}

// ---- the system-information posts ----

bool OvScheduler::waitSysInfo(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> hold(m_waitLock);
  m_waitCond.wait_for(hold, d, [this] { return m_ending; });
  return !m_ending;
}

void OvScheduler::sysInfoLoop() {
  try {
    if (m_settings.postSysInfoAtStart)
      m_settings.postSysInfoAtStart(*this);
    else
      m_poster->PostSysInfoAtStart();
  } catch (const std::exception& e) {
    writeLog(4, "%s %s", "System information error:", e.what());
  }
}

void OvScheduler::PostSysInfo() {
  try {
    if (m_settings.postSysInfoNow)
      m_settings.postSysInfoNow(*this);
    else
      m_poster->PostSysInfo();
  } catch (const std::exception& e) {
    writeLog(4, "%s %s", "System information error:", e.what());
  }
}

}  // namespace ZEL
