// What a strategy document does once it is deciphered, whichever way it came (the reply to a
// strategy request, or a message pushed through the message center): dispatched on "msg_type".
// APP rewrites AppStrategyTbl and has the workers reload it, KEY replaces the keys, POST sets the
// scheduler's switch and period, TIME sets the time shift, 105 posts the machine description now.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "store/OvDatabase.h"
#include "upload/OvProtocol.h"

namespace ZEL {

class StrategyDispatcher {
 public:
  // What the dispatch reaches beyond the protocol and the database; an empty one does nothing.
  struct Hooks {
    std::function<void()> reloadAppStrategy;                     // the workers reread AppStrategyTbl
    std::function<void(bool start, std::int32_t period)> startPost;  // the scheduler's StartPost
    std::function<void()> postSysInfo;                           // the scheduler's PostSysInfo
  };

  StrategyDispatcher(OvProtocol& protocol, OvDatabase& db, Hooks hooks = {});
  StrategyDispatcher(const StrategyDispatcher&) = delete;
  StrategyDispatcher& operator=(const StrategyDispatcher&) = delete;

  // One document at a time (a lock of its own keeps two callers apart). Returns its "msg_type"
  // (106 for a document without a readable one).
  std::int32_t processStrategyMsg(const std::string& doc);

 private:
  void rewriteAppStrategy();

  std::mutex m_lock;
  OvProtocol& m_protocol;
  OvDatabase& m_db;
  const Hooks m_hooks;
};

}  // namespace ZEL
