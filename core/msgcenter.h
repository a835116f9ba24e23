// BXNClient::MsgCenter: connects an application to the local message-center service, keeps it logged
// in, sends its messages and delivers what comes back through virtual callbacks.
//
//   class MyCenter : public BXNClient::MsgCenter {
//     using MsgCenter::MsgCenter;
//     ~MyCenter() override { stop(); }   // stop before the derived part goes
//     void recvCallback(const std::string& body) override { ... }
//   };
//   MyCenter c("demo", "1.0.0.0", "");
//   c.start();                           // has the service started through COM, connects, logs in
//   c.sendNetMsg("hello");               // true once the service confirmed it
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/Client.h"
#include "core/MsgProcess.h"
#include "core/Settings.h"

namespace BXNClient {

class MsgCenter;

class MyObserver : public ClientObserver {
 public:
  explicit MyObserver(MsgCenter* center) : center_(center) {}
  void statusChanged(int status) override;
  void onRecvMsg(const std::string& msg) override;

 private:
  MsgCenter* center_;
};

class MsgCenter {
 public:
  enum Status : int { kOffline = 0, kOnline = 1, kDenied = 2, kDeniedRetry = 3, kLoggingIn = 4, kCreated = 5 };

  MsgCenter(const std::string& clientId, const std::string& clientVersion, const std::string& userId,
            const Settings& settings = Settings());
  // Stops the client if it still runs. A derived class calls stop() in its own destructor, so that no
  // callback reaches it while it is being destroyed.
  virtual ~MsgCenter();
  MsgCenter(const MsgCenter&) = delete;
  MsgCenter& operator=(const MsgCenter&) = delete;

  // The first start has the service started through COM; a failure there is logged, never fatal.
  void start();
  // Returns once the client's threads have ended; a send that waits for its answer gives up.
  void stop();

  const std::string& getLocalClientId() const { return clientId_; }
  const std::string& getLocalUserId() const { return userId_; }
  const std::string& getClientVersion() const { return version_; }
  int status() const { return status_; }

  void onRecvMsg(const std::string& text);
  void statusChanged(int value);

  // True when the service confirmed the message within the wait. Sends are serialized.
  bool sendMsgByClient(const std::string& dstClientId, const std::string& body);
  bool sendMsgByUser(const std::string& dstUserId, const std::string& body);
  bool sendNetMsg(const std::string& body);
  bool sendNetMsgByGroup(const std::string& groupId, const std::string& body);
  bool sendNetMsgByUser(const std::string& dstUserId, const std::string& body);

 protected:
  virtual void recvCallback(const std::string& body);
  virtual void recvCallback(const std::string& userId, const std::string& body);
  virtual void recvCallback(const std::string& clientId, const std::string& userId, const std::string& body);
  virtual void statusCallback(int status);

 private:
  enum class Kind { ByClient, ByUser, Net, NetByGroup, NetByUser };
  bool sendMessage(Kind kind, MsgRecord record, const std::string& body);
  void clientUp();
  void clientDown() {}
  void startService();
  void onSendResult(const RecvMsg& msg);

  const Settings settings_;
  std::string clientId_, userId_, version_;
  std::atomic<int> status_{kCreated};
  std::unique_ptr<MsgProcess> process_;
  std::unique_ptr<DefaultClient> client_;
  std::unique_ptr<MyObserver> observer_;

  std::mutex lifeLock_;  // start and stop
  bool running_ = false;
  std::mutex sendSerial_;  // one send at a time, from building to its answer
  std::mutex buildLock_;   // the codec's ids and output, and the bytes going out
  // The answer a send waits for: any type-109 document (a 104), or the one with its message id.
  std::mutex resultLock_;
  std::condition_variable resultCv_;
  bool waiting_ = false;
  bool waitAny_ = false;
  bool stopping_ = false;
  std::string waitMsgId_;
  int sendResult_ = 2;
};

}  // namespace BXNClient
