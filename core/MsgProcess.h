// The message-center codec: builds the documents the client sends and parses the ones it receives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace BXNClient {

struct RecvMsg {
  int msgType = 403;  // 403: no message, or an invalid one
  int result = 2;     // a type-109 document's "result"
  std::string guid, body, srcClientId, srcUserId, dstClientId, dstUserId, msgId;
};

struct MsgRecord {
  std::string srcClientId, srcUserId, dstClientId, dstUserId, groupId, appVersion, platform;
};

class MsgProcess {
 public:
  static constexpr std::size_t kMaxBody = 2048;
  static constexpr int kNoMessage = 403;

  MsgProcess(const std::string& clientId, const std::string& userId);

  // Stores the ids, reads the device id and hardware id anew and recomputes the client guid.
  void setLocalIds(const std::string& clientId, const std::string& userId);

  // Each returns the document built into the output field; empty when the body is empty, longer than
  // kMaxBody, or cannot be encoded.
  const std::string& makeClientUpMsg(MsgRecord& record);
  const std::string& makeNetMsg(const std::string& body, const MsgRecord& record);
  const std::string& makeMsgByClient(const std::string& body, const MsgRecord& record);
  const std::string& makeMsgByUser(const std::string& body, const MsgRecord& record);
  const std::string& makeNetMsgByUser(const std::string& body, const MsgRecord& record);

  // Parses one document into the received record (and a copy into out); true on success. The type
  // and the fields read before a failure stay in the record.
  bool parseMsg(const std::string& text, RecvMsg* out = nullptr);

  // The message id the last 106 or 107 builder wrote.
  const std::string& lastMsgId() const { return lastMsgId_; }
  const std::string& clientGuid() const { return guid_; }
  const std::string& deviceId() const { return devId_; }
  const std::string& localClientId() const { return clientId_; }
  const std::string& localUserId() const { return userId_; }
  int sendResult() const;
  std::int64_t counter() const { return counter_; }

  // Standard alphabet with "=" padding. Encoding fails for an empty input; decoding accepts only
  // whole groups with canonical padding and fails for an empty result.
  static bool encodeBase64(const std::string& in, std::string& out);
  static bool decodeBase64(const std::string& in, std::string& out);
  // The guid of a device id, client id and user id: SHA-1 words as "%x", joined.
  static std::string makeGuid(const std::string& devId, const std::string& clientId, const std::string& userId);

 private:
  bool encodeBody(const std::string& body);
  std::string nextMsgId(const std::string& prefix);

  std::string clientId_, userId_, guid_, devId_, hwId_;
  std::string output_, bodyText_, lastMsgId_;
  RecvMsg recv_;
  int sendResult_ = 2;
  std::int64_t counter_ = 0;  // 64 bits, so that it only grows
  mutable std::mutex parseLock_;
};

}  // namespace BXNClient
