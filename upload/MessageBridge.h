// The scheduler's side of the message-center bridge: what the scheduler starts, stops and hands
// the strategies it fetches to. The bridge itself lives above this folder; the scheduler builds it
// through a factory its owner hands in, so that no include points upwards.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ZEL {

class OvScheduler;

class MessageBridge {
 public:
  virtual ~MessageBridge() = default;
  // Connects to the message-center service and logs in; stop returns once its threads have ended.
  virtual void start() = 0;
  virtual void stop() = 0;
  // The owner, set right after construction (null lets go of it); POST and 105 reach it.
  virtual void setScheduler(OvScheduler* scheduler) = 0;
  // A deciphered strategy document, pushed or fetched: both roads end here. Returns its "msg_type".
  virtual std::int32_t processStrategyMsg(const std::string& doc) = 0;
};

// Builds a bridge from the client id, client version and user id.
using MessageBridgeFactory = std::function<std::unique_ptr<MessageBridge>(
    const std::string& clientId, const std::string& clientVersion, const std::string& userId)>;

}  // namespace ZEL
