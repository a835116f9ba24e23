#include "engine/MsgQueue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "platform/core/threads.h"
#include "engine/OvDataFilter.h"
#include "servicelog/servicelog.h"

namespace ZEL {

MsgQueue::MsgQueue() : MsgQueue(defaultServerSettings()) {}

MsgQueue::MsgQueue(const ServerSettings& settings, std::chrono::milliseconds waitPeriod, std::size_t maxQueued,
                   std::size_t maxQueuedBytes)
    : m_waitPeriod(waitPeriod),
      m_maxQueued(std::max<std::size_t>(maxQueued, 1)),
      m_maxQueuedBytes(std::max<std::size_t>(maxQueuedBytes, 1)),
      m_parseErrors("Parse Log Message Error", settings.logInterval, settings.logBurst),
      m_unknownTypes("Log message with unknown msg_type", settings.logInterval, settings.logBurst),
      m_server(std::make_unique<Server>(this, settings)) {}

MsgQueue::~MsgQueue() {
  if (!m_stopped) stop();
}

std::string MsgQueue::decodeBase64(const std::string& text) {
  if (text.empty()) return std::string();
  // One character past a whole group cannot complete a byte: the decoder would read past the end
  // looking for the rest, and fail on whatever it found there.
  if (text.size() % 4 == 1) return std::string();
  // The standard alphabet, "=" read as "A"; every 6 bits in turn, a byte per 8 whole bits, as the
  // Base64 iterators decode it.
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('=')] = 0;
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = table[c];
    if (v < 0) {
      std::printf("%s\n", "attempt to decode a value not in base64 char set");
      return std::string();
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // "TWFu" starts with the values 19 and 22: after two characters 12 bits are held, the upper 8
    // give 77 ("M") and 4 stay for the next byte. Older bits shift out of the top and are masked
    // off.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Padding decodes to zero bytes, which this cut removes: "TQ==" gives 77, 0, 0 and ends as "M".
  std::size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

void MsgQueue::start() {
  if (m_running.load() || m_stopped) return;
  m_server->start();
  // Set before the thread exists, since run() leaves its loop as soon as it reads false.
  m_running.store(true);
  m_started = true;
  m_thread = ovl::platform::startThread(&MsgQueue::run, this);
  {
    std::unique_lock<std::mutex> lock(m_waitLock);
    // A timeout is no failure: start() goes on and the worker begins when it is scheduled.
    m_cond.wait_for(lock, kStartPause, [this] { return m_workerReady; });
  }
  writeLog(1, "Local Server Start work done.");
}

void MsgQueue::stop() {
  if (m_stopped) return;
  m_stopped = true;
  // No new texts after this; what is queued is handled below.
  if (m_started) m_server->stop();
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_running.store(false);
    m_cond.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
  std::pair<std::string, std::int32_t> node;
  while (front(node)) {
    handle(node);
    pop();
  }
  m_parseErrors.flush();
  m_unknownTypes.flush();
  if (m_lostAtStop > 0)
    writeLog(4, "Loopback reports lost at stop: the engine's queue stayed full; %llu not written.",
             static_cast<unsigned long long>(m_lostAtStop));
}

void MsgQueue::pushMsgNode(std::string text, int socketNo) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    wasEmpty = m_messages.empty();
    m_queuedBytes += text.size();
    m_messages.emplace_back(std::move(text), socketNo);
  }
  // A worker sleeps only on an empty queue, so later pushes need no signal. m_queueLock is
  // released first because run() takes the two locks in the opposite order.
  if (wasEmpty) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_cond.notify_all();  // start() may wait on it too
  }
}

bool MsgQueue::hasRoom() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  // Once set, the flag holds until pop() clears it. With the default bounds, reading stops at
  // 10000 messages and resumes at 5000, provided the bytes are down to 2 MiB too.
  if (m_messages.size() >= m_maxQueued || m_queuedBytes >= m_maxQueuedBytes) m_readingStopped = true;
  return !m_readingStopped;
}

std::size_t MsgQueue::pending() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_messages.size();
}

bool MsgQueue::front(std::pair<std::string, std::int32_t>& out) {
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (m_messages.empty()) return false;
  // Moved out: the front stays in line, and counted, until pop() after it was handled.
  out = std::move(m_messages.front());
  // Kept here because the moved-from string in the deque no longer tells its size, which pop() has
  // to subtract.
  m_frontBytes = out.first.size();
  return true;
}

void MsgQueue::pop() {
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_messages.empty()) return;
    m_queuedBytes -= m_frontBytes;
    m_frontBytes = 0;
    m_messages.pop_front();
    if (m_readingStopped && m_messages.size() <= m_maxQueued / 2 && m_queuedBytes <= m_maxQueuedBytes / 2) {
      m_readingStopped = false;
      resume = true;
    }
  }
  // Called without m_queueLock, which is not recursive: a call back into hasRoom() from there
  // would otherwise deadlock.
  if (resume) m_server->resumeReading();
}

bool MsgQueue::empty() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_messages.empty();
}

void MsgQueue::run() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_workerReady = true;
    m_cond.notify_all();
  }
  while (m_running.load()) {
    {
      std::unique_lock<std::mutex> lock(m_waitLock);
      if (empty()) {
        m_cond.wait_for(lock, m_waitPeriod, [this] { return !m_running.load() || !empty(); });
        if (empty()) {
          // Quiet again: what the flood of bad messages left untold is told now.
          m_parseErrors.flush();
          m_unknownTypes.flush();
          continue;
        }
      }
    }
    std::pair<std::string, std::int32_t> node;
    if (!front(node)) continue;
    m_undelivered = false;
    handle(node);
    if (m_undelivered) break;  // stopping while the engine was full: stop() takes it from here
    pop();
  }
}

template <class Report>
bool MsgQueue::deliver(Report report) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const bool running = m_running.load();
    // Once stop() met a refusal the database takes nothing: the rest do not wait out a period each.
    if (report(running || !m_givingUp ? Clock::now() : Clock::time_point::min())) return true;
    if (!running) {
      ++m_lostAtStop;
      m_givingUp = true;
      return false;
    }
    if (!m_running.load()) {
      m_undelivered = true;
      return false;
    }
    auto now = Clock::now();
    if (m_lastHoldLog == Clock::time_point{} || now - m_lastHoldLog >= std::chrono::minutes(1)) {
      m_lastHoldLog = now;
      writeLog(3, "%s", "Loopback reports wait: the engine's queue is full; its clients are read no more meanwhile.");
    }
  }
}

void MsgQueue::handle(const std::pair<std::string, std::int32_t>& node) {
  writeLog(1, "Log Msg: %s", node.first.c_str());
  if (!node.first.empty()) {
    processMsgNode(node.first, node.second);
  } else {
    // The end of a connection queues behind its texts, so they are handled, and answered, before
    // the socket is removed.
    m_server->removeSocket(node.second);
  }
}

void MsgQueue::processMsgNode(const std::string& text, std::int32_t socketNo) {
  if (!parseLogMessage(text, m_parser, m_parseErrors)) return;  // the parser has logged why
  if (m_owner == nullptr) return;
  const LogMessage& m = m_parser;
  using Clock = std::chrono::steady_clock;
  switch (m.msg_type) {
    case kLogMsgRegister: {
      std::string appId = m_owner->registerApp(m.appname, m.appversion);
      if (!deliver([&](Clock::time_point since) {
            return m_owner->logEvent(m.appid, static_cast<std::uint32_t>(m.log_type), since);
          }) && m_undelivered)
        return;  // handled again, reply and all, by stop()
      m_server->sendToClient(socketNo, buildAppIdReply(appId));
      break;
    }
    case kLogMsgEvent:
    case kLogMsgEvent2:
    case kLogMsgEvent3:
      deliver([&](Clock::time_point since) {
        return m_owner->logEvent(m.appid, static_cast<std::uint32_t>(m.log_type), since);
      });
      break;
    case kLogMsgAction: {
      const std::string name = decodeBase64(m.actname), data = decodeBase64(m.actdata);
      deliver([&](Clock::time_point since) { return m_owner->logAction(m.appid, name, data, since); });
      break;
    }
    case kLogMsgActionCount: {
      const std::string name = decodeBase64(m.actname);
      deliver([&](Clock::time_point since) { return m_owner->logActionCount(m.appid, name, m.actcount, since); });
      break;
    }
    case kLogMsgHeartbeat:
      m_owner->heartbeat(m.appid);
      break;
    default:
      // The parser read no "log_type" for it; whatever is there belongs to an earlier message.
      m_unknownTypes.write(3, "Log message with unknown msg_type [%d] from client [%d] ignored.", m.msg_type,
                           static_cast<int>(socketNo));
      break;
  }
}

}  // namespace ZEL
