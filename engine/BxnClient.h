// ZEL::BxnClient: the engine's client of the message-center service. Strategies the statistics
// side pushes arrive as server messages, enciphered with the default key; they are applied by the
// same dispatch as the ones the scheduler fetches over HTTP, which the scheduler hands in here too.
// The login outcome goes to the service log.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/msgcenter.h"
#include "upload/MessageBridge.h"
#include "upload/OvProtocol.h"
#include "upload/StrategyDispatch.h"

namespace ZEL {

class BxnClient : public BXNClient::MsgCenter, public MessageBridge {
 public:
  BxnClient(const std::string& clientId, const std::string& clientVersion, const std::string& userId,
            const BXNClient::Settings& settings = BXNClient::Settings());
  ~BxnClient() override;

  void start() override { MsgCenter::start(); }
  void stop() override { MsgCenter::stop(); }
  void setScheduler(OvScheduler* scheduler) override;
  // One document at a time, whichever road it came by. APP rewrites AppStrategyTbl and has the
  // workers reload it, KEY replaces the keys, POST and 105 reach the scheduler when one is set,
  // TIME moves the time shift.
  std::int32_t processStrategyMsg(const std::string& doc) override;

 protected:
  using MsgCenter::recvCallback;
  // A server message: deciphered with the default key, then processStrategyMsg.
  void recvCallback(const std::string& body) override;
  void statusCallback(int status) override;

 private:
  OvScheduler* m_scheduler = nullptr;  // under m_lock
  OvProtocol* m_protocol = nullptr;    // held through the protocol's holder count
  std::mutex m_lock;                   // processStrategyMsg and the scheduler pointer
  std::unique_ptr<StrategyDispatcher> m_dispatcher;
};

// What the service hands the scheduler: a BxnClient with the library's own timings.
std::unique_ptr<MessageBridge> makeBxnClient(const std::string& clientId, const std::string& clientVersion,
                                             const std::string& userId);

}  // namespace ZEL
