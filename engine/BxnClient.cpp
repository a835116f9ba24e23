#include "engine/BxnClient.h"

#include "engine/OvDataProcess.h"
#include "servicelog/servicelog.h"
#include "store/OvDatabase.h"
#include "upload/OvScheduler.h"

namespace ZEL {

BxnClient::BxnClient(const std::string& clientId, const std::string& clientVersion, const std::string& userId,
                     const BXNClient::Settings& settings)
    : MsgCenter(clientId, clientVersion, userId, settings) {
  m_protocol = OvProtocol::holdInstance();
  OvDatabase* db = OvDatabase::GetInstance();
  StrategyDispatcher::Hooks hooks;
  // Through the database's slot, so that a reload never reaches workers that are being destroyed.
  hooks.reloadAppStrategy = [db] { OvDataProcess::reloadThrough(*db); };
  // Both run inside processStrategyMsg, under m_lock, which keeps m_scheduler steady.
  hooks.startPost = [this](bool start, std::int32_t period) {
    if (m_scheduler) m_scheduler->StartPost(start, period);
  };
  hooks.postSysInfo = [this] {
    if (m_scheduler) m_scheduler->PostSysInfo();
  };
  m_dispatcher = std::make_unique<StrategyDispatcher>(*m_protocol, *db, std::move(hooks));
}

BxnClient::~BxnClient() {
  // No callback may reach this object once its own part starts going.
  MsgCenter::stop();
  m_dispatcher.reset();
  OvProtocol::releaseInstance();
  m_protocol = nullptr;
}

void BxnClient::setScheduler(OvScheduler* scheduler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_scheduler = scheduler;
}

std::int32_t BxnClient::processStrategyMsg(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dispatcher->processStrategyMsg(doc);
}

void BxnClient::recvCallback(const std::string& body) {
  std::string doc;
  // An empty key: the built-in default one. A body that does not decipher hands on an empty text,
  // which has no "msg_type" and changes nothing.
  if (!m_protocol->decryptMsg(body, doc, "")) doc.clear();
  writeLog(2, "%s", "Start to process received message.");
  processStrategyMsg(doc);
}

void BxnClient::statusCallback(int status) {
  if (status == kOnline)
    writeLog(2, "%s", "ZEL Online succeed.");
  else
    writeLog(2, "ZEL Online failed, code=%d", status);
}

std::unique_ptr<MessageBridge> makeBxnClient(const std::string& clientId, const std::string& clientVersion,
                                             const std::string& userId) {
  return std::make_unique<BxnClient>(clientId, clientVersion, userId);
}

}  // namespace ZEL
