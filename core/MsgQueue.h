// The worker that takes received reads off the socket's I/O thread, and the framing that cuts them into
// whole documents for the socket client.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/Settings.h"
#include "platform/core/MessageFramer.h"

namespace BXNClient {

class Client;

class MsgQueue {
 public:
  explicit MsgQueue(const Settings& settings = Settings());
  virtual ~MsgQueue();
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  // Joins the worker after it finished its current item; what is still queued is discarded.
  virtual void stop();
  virtual void start();
  // Both wait while the queue is full (the reader pauses rather than dropping), and return false once
  // the queue is stopped.
  virtual bool pushRecvMsg(const std::string& chunk);
  virtual bool pushMsgNode(const std::string& text, int value);
  // A new connection begins: the framing forgets what the last one left unfinished.
  bool pushConnectionStart();

  void setTarget(Client* target) { target_ = target; }
  bool running() const;

 protected:
  virtual void run();
  virtual void processMsgNode(const std::string& text, int value);
  virtual void processMsgNode(const std::string& chunk);
  virtual void resetFraming() {}

  Client* target_ = nullptr;
  const Settings settings_;

 private:
  struct Chunk {
    std::string bytes;
    bool connectionStart = false;
  };
  template <class Queue>
  bool waitForRoom(std::unique_lock<std::mutex>& lock, const Queue& queue);

  mutable std::mutex lock_;
  std::condition_variable wake_;   // the worker waits here
  std::condition_variable room_;   // pushers wait here while the queue is full
  std::deque<std::pair<int, std::string>> nodes_;
  std::deque<Chunk> chunks_;
  bool running_ = false;
  bool preferNodes_ = false;
  std::thread worker_;
  std::mutex startStop_;  // one start or stop at a time
};

class DefaultMsgQueue : public MsgQueue {
 public:
  explicit DefaultMsgQueue(const Settings& settings = Settings());
  ~DefaultMsgQueue() override;

  long dispatched() const { return dispatched_; }

 protected:
  void processMsgNode(const std::string& chunk) override;
  void resetFraming() override;

 private:
  void dispatch(const std::string& document, bool whole);

  ovl::platform::MessageFramer framer_;  // the worker's only
  long dispatched_ = 0;
};

}  // namespace BXNClient
