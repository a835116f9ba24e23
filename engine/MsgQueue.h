// MsgQueue: carries the texts that the loopback log server reads into the engine facade. One
// worker thread takes them in order, parses each as a local log message and calls the matching
// facade operation, so that the server's I/O thread never enters the engine. Owns the server.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "logserver/LimitedLog.h"
#include "logserver/LogMessage.h"
#include "logserver/Server.h"

namespace ZEL {

class OvDataFilter;

class MsgQueue : public ServerOwner {
 public:
  // Longest wait of an idle worker before it looks at the queue again.
  static constexpr std::chrono::milliseconds kWaitPeriod{10000};
  // Longest wait in start() for the worker to say it runs.
  static constexpr std::chrono::milliseconds kStartPause{100};
  // Messages and bytes queued at most before the server stops reading; it reads again once the
  // worker has taken the queue down to half of both.
  static constexpr std::size_t kMaxQueued = 10000;
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;

  MsgQueue();
  // Tests pass other server settings, a shorter wait period and smaller bounds.
  MsgQueue(const ServerSettings& settings, std::chrono::milliseconds waitPeriod = kWaitPeriod,
           std::size_t maxQueued = kMaxQueued, std::size_t maxQueuedBytes = kMaxQueuedBytes);
  std::chrono::milliseconds waitPeriod() const { return m_waitPeriod; }
  ~MsgQueue() override;
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  // Stops the server, lets the worker end, then handles every message still queued: their
  // clients were told nothing was wrong, so none is dropped.
  virtual void stop();
  // Starts the server and the worker. A stopped queue is not started again.
  virtual void start();
  // Appends one text read from connection socketNo; an empty text means the client has gone.
  // Never drops: the bound is kept by the server, which reads no more while hasRoom() is false.
  void pushMsgNode(std::string text, int socketNo) override;
  bool hasRoom() override;
  // Handles one message: parse, then the facade operation of its "msg_type". A report that the
  // engine's full queue refuses is offered again while the queue runs: the worker stays on it, this
  // queue fills and the server reads no more, so TCP holds the sender back instead of a drop.
  virtual void processMsgNode(const std::string& text, std::int32_t socketNo);
  // Reports of messages that stop() could not hand to the engine (its queue stayed full).
  std::uint64_t lostAtStop() const { return m_lostAtStop; }

  // Set by the facade before start(); not owned.
  void setOwner(OvDataFilter* owner) { m_owner = owner; }
  OvDataFilter* owner() const { return m_owner; }
  Server* server() const { return m_server.get(); }
  // Messages waiting for the worker.
  std::size_t pending();

  // Decodes "actname"/"actdata": "=" is read as "A", the result is cut at its first zero byte,
  // and text that is not Base64 decodes to "".
  static std::string decodeBase64(const std::string& text);

 protected:
  // The worker loop.
  virtual void run();

 private:
  bool front(std::pair<std::string, std::int32_t>& out);
  void pop();
  bool empty();
  void handle(const std::pair<std::string, std::int32_t>& node);
  // Offers one report to the owner (report takes the time it arrived) until it is taken; false
  // when it was not: the queue began to stop meanwhile (the message stays queued), or, in stop(),
  // it was refused (counted as lost).
  template <class Report>
  bool deliver(Report report);

  const std::chrono::milliseconds m_waitPeriod;
  const std::size_t m_maxQueued, m_maxQueuedBytes;
  std::deque<std::pair<std::string, std::int32_t>> m_messages;  // guarded by m_queueLock
  std::size_t m_queuedBytes = 0;                                 // guarded by m_queueLock
  std::size_t m_frontBytes = 0;  // of the message front() moved out, until pop(); the worker's only
  bool m_readingStopped = false;                                 // guarded by m_queueLock
  std::mutex m_queueLock;
  bool m_workerReady = false;  // guarded by m_waitLock
  std::mutex m_waitLock;
  std::condition_variable m_cond;
  std::atomic<bool> m_running{false};
  bool m_undelivered = false;  // the worker's last message could not be handed over (worker, then stop())
  bool m_givingUp = false;     // stop() met a refusal: the rest are offered without waiting
  std::uint64_t m_lostAtStop = 0;
  std::chrono::steady_clock::time_point m_lastHoldLog{};  // the worker's
  bool m_started = false;
  bool m_stopped = false;
  OvDataFilter* m_owner = nullptr;
  LogMessage m_parser;  // used by the worker alone, and by stop() once the worker has ended
  // Lines about messages dropped, unreadable or of no known type: any client can send them.
  LimitedLog m_parseErrors, m_unknownTypes;
  std::unique_ptr<Server> m_server;
  std::thread m_thread;
};

}  // namespace ZEL
