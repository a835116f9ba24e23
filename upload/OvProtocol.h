// The statistics protocol: upload messages and their envelope, strategy replies and documents,
// and what the strategies set. One process-wide instance, shared through a holder count; every
// operation holds the protocol lock.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "store/OvDatabase.h"
#include "sysinfo/SysInfo.h"
#include "upload/AES.h"

namespace ZEL {

// "msg_type" values.
enum : std::int32_t {
  kMsgActions = 5,
  kMsgSysInfo = 7,
  kMsgAppStrategy = 100,
  kMsgKeyStrategy = 101,
  kMsgPostStrategy = 102,
  kMsgTimeStrategy = 103,
  kMsgPostSysInfo = 105,
  kMsgUnreadable = 106,
};

struct UploadHeader {
  std::int32_t msg_type = 0;
  std::string app_name;
  std::string app_version;
  std::string timestamp;  // decimal seconds since 1970
  std::string device_id;
};

struct ActionRow {
  std::string key;
  std::int32_t count = 0;
  std::string data;
  std::string timestamp;
};

class OvProtocol {
 public:
  static constexpr std::int32_t kDefaultPostPeriod = 60;

  // The shared instance: the first holder creates it, the last release destroys it.
  static OvProtocol* holdInstance();
  static void releaseInstance();

  OvProtocol();
  ~OvProtocol();
  OvProtocol(const OvProtocol&) = delete;
  OvProtocol& operator=(const OvProtocol&) = delete;

  // Upload messages (UTF-8 texts in the wide form).
  std::string buildHeader(const UploadHeader& header);
  void clearActions();
  void addAction(const ActionRow& row);
  std::string buildActions(const std::string& header);
  // The envelope of a message; the message itself when its application has no numeric id; the
  // empty text when the message cannot be read or enciphered (the caller then does not post).
  std::string wrap(const std::string& message);

  // The upload pass's forms, which read nothing back: the message of a batch, byte for byte what
  // buildActions (buildHeader (header)) gives after an addAction per row, and leaving the pending
  // actions alone; and the envelope of a message whose "app_name" the caller names.
  std::string buildActionMessage(const UploadHeader& header, const std::vector<StoredAction>& rows);
  std::string wrap(const std::string& message, const std::string& appName);

  // The system-information documents (UTF-8 texts): "metrics" in the wide form, the others narrow.
  std::string buildMetrics(const SysInfo& info);
  std::string buildMem(const std::string& totalMem);
  std::string buildVideoCard(const VideoCardInfo& info);
  std::string buildDiskDrive(const DiskDriveInfo& info);
  std::string buildCpu(const CpuInfo& info);
  // The message with the document under key (a member of that name replaced in its place, else
  // appended), in the wide form; the empty text when either is no JSON.
  std::string addSysInfo(const std::string& key, const std::string& document, const std::string& message);

  // The query of a strategy request, to append to the strategy endpoint.
  static std::string strategyQuery(std::int32_t type);

  // Strategy replies and documents.
  bool parseGetReply(std::string& message, const std::string& reply);
  bool encryptMsg(const std::string& plain, std::string& out, const std::string& key);
  bool decryptMsg(const std::string& cipher, std::string& out, const std::string& key);
  std::int32_t getMsgType(const std::string& doc);
  bool parseTimeStrategy(const std::string& doc);
  bool parsePostStrategy(const std::string& doc);
  bool parseAppStrategy(const std::string& doc);
  bool parseKeyStrategy(const std::string& doc);
  void clearAppList();

  // What the strategies set.
  std::vector<AppStrategyEntry> appList();
  std::int64_t serverTime();
  bool postSwitch();
  std::int32_t postPeriod();
  bool timeReceived();
  bool appIdsEmpty();
  bool keysEmpty();
  std::optional<std::int32_t> appIdOf(const std::string& name);
  std::optional<std::string> keyOf(std::int32_t id);
  std::string lastMessage();
  std::string lastEnvelope();

 private:
  using ptree = boost::property_tree::ptree;
  // Reads a strategy document of the given type; false without a line for another type.
  bool readStrategy(const std::string& doc, std::int32_t type, const char* errorLabel, ptree& out);
  const std::string& hardwareId();
  void appendHeaderMembers(std::string& out, const UploadHeader& header, bool more);
  std::string wrapLocked(const std::string& message, const std::string& appName);

  std::mutex m_lock;
  AesCipher m_cipher;
  std::string m_hardwareId;
  std::string m_lastMessage;
  std::string m_lastEnvelope;
  boost::property_tree::wptree m_actions;
  std::vector<AppStrategyEntry> m_appList;
  std::map<std::string, std::int32_t> m_appIds;
  std::map<std::int32_t, std::string> m_keys;
  std::int64_t m_serverTime;
  bool m_postSwitch = true;
  std::int32_t m_postPeriod = kDefaultPostPeriod;
  bool m_timeReceived = false;
};

}  // namespace ZEL
