#include "upload/StrategyDispatch.h"

#include "servicelog/servicelog.h"

namespace ZEL {

StrategyDispatcher::StrategyDispatcher(OvProtocol& protocol, OvDatabase& db, Hooks hooks)
    : m_protocol(protocol), m_db(db), m_hooks(std::move(hooks)) {}

std::int32_t StrategyDispatcher::processStrategyMsg(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  const std::int32_t type = m_protocol.getMsgType(doc);
  switch (type) {
    case kMsgAppStrategy:
      writeLog(2, "%s", "Recv APP strategy.");
      if (m_protocol.parseAppStrategy(doc)) rewriteAppStrategy();
      break;
    case kMsgKeyStrategy:
      writeLog(2, "%s", "Recv KEY strategy.");
      m_protocol.parseKeyStrategy(doc);
      break;
    case kMsgPostStrategy:
      writeLog(2, "%s", "Recv POST strategy.");
      if (m_protocol.parsePostStrategy(doc) && m_hooks.startPost)
        m_hooks.startPost(m_protocol.postSwitch(), m_protocol.postPeriod());
      break;
    case kMsgTimeStrategy:
      writeLog(2, "%s", "Recv TIME strategy.");
      // A document that did not parse carries no time: applying the last one would move Now.
      if (m_protocol.parseTimeStrategy(doc)) m_db.SetTimeShift(m_protocol.serverTime());
      break;
    case kMsgPostSysInfo:
      if (m_hooks.postSysInfo) m_hooks.postSysInfo();
      break;
    default:
      break;
  }
  // Returned even when parsing failed, so it tells which kind of document came, not that it was
  // applied.
  return type;
}

void StrategyDispatcher::rewriteAppStrategy() {
  {
    // One transaction: the workers never read a table half rewritten.
    std::lock_guard<std::recursive_mutex> tx(m_db.TxLock());
    if (!m_db.Begin()) return;
    if (!m_db.DropAppStrategyTbl()) {
      m_db.Rollback();
      return;
    }
    bool ok = m_db.CreateAppStrategyTbl();
    if (ok)
      for (const AppStrategyEntry& entry : m_protocol.appList())
        if (!(ok = m_db.InsertAppStrategy(entry))) break;
    if (ok && m_db.Commit())
      m_db.NoteAppStrategyReceived();  // before the reload, which takes it with the table
    else if (!ok)
      m_db.Rollback();
  }
  m_protocol.clearAppList();
  if (m_hooks.reloadAppStrategy) m_hooks.reloadAppStrategy();
}

}  // namespace ZEL
