#include "core/msgcenter.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "core/VoriConnect.h"
#include "core/identity.h"
#include "core/msglog.h"
#include "platform/com/combase.h"

namespace BXNClient {

namespace {
// Differs from 0, the one result that counts as success, so a send that gets no answer fails.
constexpr int kPending = 2;
}

void MyObserver::statusChanged(int status) { center_->statusChanged(status); }

void MyObserver::onRecvMsg(const std::string& msg) { center_->onRecvMsg(msg); }

MsgCenter::MsgCenter(const std::string& clientId, const std::string& clientVersion, const std::string& userId,
                     const Settings& settings)
    : settings_(settings), clientId_(clientId), userId_(userId), version_(clientVersion) {
  setMsgLogName(clientId_);
  checkMsgLogSize();
  if (userId_.empty()) getAppGuid(clientId_, userId_);
  if (std::count(version_.begin(), version_.end(), '.') != 3 && !getFileVersion(version_)) version_ = "0.0.0.0";
  // The port is read only here; a later change in the registry needs a new MsgCenter.
  client_ = std::make_unique<DefaultClient>("127.0.0.1", readPortFromReg(), settings_);
  observer_ = std::make_unique<MyObserver>(this);
}

MsgCenter::~MsgCenter() { stop(); }

// Failures are logged and not returned, so start goes on to the socket client even when the
// service could not be created.
void MsgCenter::startService() {
  HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) {
    writeMsgLog(4, "Failed to CoInitialize(). hr=0x%x", static_cast<unsigned>(init));
    // CoInitialize fails on a thread that already joined the multithreaded apartment; asking for
    // that mode then succeeds. Either success is balanced by the one CoUninitialize at the end.
    init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init)) {
      writeMsgLog(4, "Failed to CoInitializeEx(NULL, COINIT_MULTITHREADED). hr=0x%x", static_cast<unsigned>(init));
      return;
    }
  }
  ovl::com::registerOpaqueInterface(IID_IVORIConnect);
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kVoriProgIdW, &clsid);
  void* instance = nullptr;
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IVORIConnect, &instance);
  if (FAILED(hr))
    writeMsgLog(4, "Failed to create bxnservice instance. hr=0x%x", static_cast<unsigned>(hr));
  else if (instance)
    static_cast<IUnknown*>(instance)->Release();  // its creation is what starts the service
  CoUninitialize();
}

HRESULT askVoriPort(LONG& port) {
  port = 0;
  // The connect thread is the client's own: an apartment of its own for the one call.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  void* p = nullptr;
  // By its CLSID, the machine's registration: nothing a user can name takes its place.
  hr = CoCreateInstance(CLSID_VORIConnect, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
  if (SUCCEEDED(hr)) {
    auto* d = static_cast<IDispatch*>(p);
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_I4 | VT_BYREF;
    out.plVal = &port;
    DISPPARAMS params{&out, nullptr, 1, 0};
    hr = d->Invoke(DISPID_VoriPort, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    d->Release();
  }
  CoUninitialize();
  return hr;
}

void MsgCenter::start() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (running_) return;
  // True on the first start only: the codec outlives stop, so a restart neither asks for the
  // service again nor recomputes the guid.
  if (!process_) {
    startService();
    std::lock_guard<std::mutex> b(buildLock_);
    process_ = std::make_unique<MsgProcess>(clientId_, userId_);
  }
  {
    std::lock_guard<std::mutex> r(resultLock_);
    stopping_ = false;
  }
  // The codec exists and the observer is attached before the client starts, so the first
  // connection finds both ready for the login.
  client_->attachObserver(observer_.get());
  client_->start();
  running_ = true;
}

void MsgCenter::stop() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!running_) return;
  {
    std::lock_guard<std::mutex> r(resultLock_);
    // Set before the client is stopped, so that a waiting send or the pause after type 302 ends at
    // once instead of running out its time.
    stopping_ = true;
  }
  resultCv_.notify_all();
  client_->detachObserver(observer_.get());
  client_->stop();
  running_ = false;
}

void MsgCenter::clientUp() {
  int sent = 0;
  {
    std::lock_guard<std::mutex> b(buildLock_);
    if (!process_) return;
    MsgRecord record;
    record.srcClientId = clientId_;
    record.srcUserId = userId_;
    record.appVersion = version_;
    // buildLock_ is held through the send because the document is a reference to the codec's
    // output field, which the next builder overwrites.
    sent = client_->send(process_->makeClientUpMsg(record));
  }
  status_ = sent > 0 ? kLoggingIn : kOffline;
}

void MsgCenter::statusChanged(int value) {
  // Nonzero means connected, and each new connection needs its own login document.
  if (value != 0) {
    statusCallback(kLoggingIn);
    clientUp();
    return;
  }
  // Tested before status_ is overwritten: after a denial the ids are read anew and the guid
  // recomputed for the next login.
  if (status_ == kDenied) {
    std::lock_guard<std::mutex> b(buildLock_);
    if (process_) process_->setLocalIds(clientId_, userId_);
  }
  status_ = kOffline;
  statusCallback(kOffline);
}

void MsgCenter::onSendResult(const RecvMsg& msg) {
  {
    std::lock_guard<std::mutex> r(resultLock_);
    // A result with another message id, or one that comes after the wait ended, falls through to
    // the log and cannot complete a later send.
    if (waiting_ && (waitAny_ || msg.msgId == waitMsgId_)) {
      sendResult_ = msg.result;
      waiting_ = false;
      resultCv_.notify_all();
      return;
    }
  }
  writeMsgLog(3, "Send result that no send waits for, msgid=%s, result=%d", msg.msgId.c_str(), msg.result);
}

void MsgCenter::onRecvMsg(const std::string& text) {
  if (text.empty() || !process_) return;
  RecvMsg msg;
  // The return value is not needed: a record left at type 403 reaches the default case and is
  // ignored.
  process_->parseMsg(text, &msg);
  const unsigned length = static_cast<unsigned>(text.size());
  switch (msg.msgType) {
    case 101:
      status_ = kOffline;
      statusCallback(kOffline);
      break;
    case 105:
      writeMsgLog(2, "Client Received Server msg, length = %u", length);
      recvCallback(msg.body);
      break;
    case 106:
      writeMsgLog(2, "Client Received Local msg, length = %u", length);
      recvCallback(msg.srcClientId, msg.srcUserId, msg.body);
      break;
    case 107:
      writeMsgLog(2, "Client Received User msg, length = %u", length);
      recvCallback(msg.srcUserId, msg.body);
      break;
    case 109:
      onSendResult(msg);
      break;
    case 202:
      status_ = kDenied;
      writeMsgLog(3, "Client user online is denied, user:%s", userId_.c_str());
      statusCallback(kDenied);
      break;
    case 301:
      status_ = kOnline;
      statusCallback(kOnline);
      break;
    case 302: {
      status_ = kDeniedRetry;
      writeMsgLog(3, "Client user online is denied, user:%s", msg.dstUserId.c_str());
      statusCallback(kDeniedRetry);
      {
        // The pause ends early when the facade stops.
        std::unique_lock<std::mutex> r(resultLock_);
        // A stop breaks out without another login. Otherwise the calling thread is held for the
        // whole pause, 1 second by default.
        if (resultCv_.wait_for(r, settings_.reloginPause, [this] { return stopping_; })) break;
      }
      {
        // Scoped, because clientUp takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> b(buildLock_);
        process_->setLocalIds(clientId_, userId_);
      }
      clientUp();
      break;
    }
    default:
      break;
  }
}

bool MsgCenter::sendMessage(Kind kind, MsgRecord record, const std::string& body) {
  // There is one result slot, so sends run one at a time; a second caller may first wait out the
  // resultWait of another.
  std::lock_guard<std::mutex> serial(sendSerial_);
  const bool needOnline = kind == Kind::Net || kind == Kind::NetByGroup || kind == Kind::NetByUser;
  // The by-client and by-user kinds skip this check and can go out before the login is accepted.
  if (needOnline && status_ != kOnline) {
    const int status = status_;
    // Repeats the login document, but this message is still refused; the caller has to send it
    // again once online.
    if (status == kLoggingIn) clientUp();
    writeMsgLog(3, "Status: %d", status);
    return false;
  }
  int sent = 0;
  {
    std::lock_guard<std::mutex> b(buildLock_);
    if (!process_) return false;
    record.srcClientId = clientId_;
    record.srcUserId = userId_;
    const std::string* doc = nullptr;
    switch (kind) {
      case Kind::ByClient: doc = &process_->makeMsgByClient(body, record); break;
      case Kind::ByUser: doc = &process_->makeMsgByUser(body, record); break;
      case Kind::Net: doc = &process_->makeNetMsg(body, record); break;
      case Kind::NetByGroup:
      case Kind::NetByUser: doc = &process_->makeNetMsgByUser(body, record); break;
    }
    if (doc->empty()) return false;
    {
      // Armed before the bytes go out, so that a quick answer is not missed.
      std::lock_guard<std::mutex> r(resultLock_);
      if (stopping_) return false;
      waiting_ = true;
      // The net builder leaves lastMsgId unchanged, so a plain net send has no id to match and
      // takes the next result that arrives.
      waitAny_ = kind == Kind::Net;
      waitMsgId_ = waitAny_ ? std::string() : process_->lastMsgId();
      sendResult_ = kPending;
    }
    sent = client_->send(*doc);
  }
  std::unique_lock<std::mutex> r(resultLock_);
  // Nothing is waited for when the send failed. After a timeout sendResult_ is still kPending, so
  // the return is false although the peer may have received the message.
  if (sent > 0)
    resultCv_.wait_for(r, settings_.resultWait, [this] { return !waiting_ || stopping_; });
  waiting_ = false;
  return sent > 0 && sendResult_ == 0;
}

bool MsgCenter::sendMsgByClient(const std::string& dstClientId, const std::string& body) {
  MsgRecord record;
  record.dstClientId = dstClientId;
  return sendMessage(Kind::ByClient, std::move(record), body);
}

bool MsgCenter::sendMsgByUser(const std::string& dstUserId, const std::string& body) {
  MsgRecord record;
  // The destination is a user under this facade's own client id.
  record.dstClientId = clientId_;
  record.dstUserId = dstUserId;
  return sendMessage(Kind::ByUser, std::move(record), body);
}

bool MsgCenter::sendNetMsg(const std::string& body) { return sendMessage(Kind::Net, MsgRecord(), body); }

bool MsgCenter::sendNetMsgByGroup(const std::string& groupId, const std::string& body) {
  MsgRecord record;
  // Groups and users share one builder; only the record field filled in here tells them apart.
  record.groupId = groupId;
  return sendMessage(Kind::NetByGroup, std::move(record), body);
}

bool MsgCenter::sendNetMsgByUser(const std::string& dstUserId, const std::string& body) {
  MsgRecord record;
  record.dstUserId = dstUserId;
  return sendMessage(Kind::NetByUser, std::move(record), body);
}

void MsgCenter::recvCallback(const std::string& body) {
  writeMsgLog(1, "read message from server: %s", body.c_str());
}

void MsgCenter::recvCallback(const std::string& userId, const std::string& body) {
  writeMsgLog(1, "read message from userId=%s: %s", userId.c_str(), body.c_str());
}

// The overloads differ in argument count: type 106 brings both ids, 107 the user id and 105 the
// body alone.
void MsgCenter::recvCallback(const std::string& clientId, const std::string& userId, const std::string& body) {
  writeMsgLog(1, "read message from clientId=%s; user=%s: %s", clientId.c_str(), userId.c_str(), body.c_str());
}

// On a new connection this runs before status_ changes, in the other cases after it.
void MsgCenter::statusCallback(int status) { writeMsgLog(1, "connection status changed. value=%d", status); }

}  // namespace BXNClient
