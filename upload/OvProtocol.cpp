#include "upload/OvProtocol.h"

#include <ctime>

#include <boost/lexical_cast.hpp>

#include "servicelog/servicelog.h"
#include "sysinfo/DeviceIdentity.h"
#include "upload/JsonForm.h"

namespace ZEL {

namespace {

using boost::property_tree::ptree;
using boost::property_tree::wptree;

std::mutex g_instanceLock;
OvProtocol* g_instance = nullptr;
int g_holders = 0;

void putWide(wptree& tree, const wchar_t* key, const std::string& utf8) {
  tree.push_back({key, wptree(json::toUnits(utf8))});
}

void putNarrow(ptree& tree, const char* key, const std::string& value) { tree.push_back({key, ptree(value)}); }

}  // namespace

OvProtocol* OvProtocol::holdInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (!g_instance) g_instance = new OvProtocol();
  ++g_holders;
  return g_instance;
}

void OvProtocol::releaseInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (g_holders == 0) return;
  if (--g_holders == 0) {
    delete g_instance;
    g_instance = nullptr;
  }
}

OvProtocol::OvProtocol() : m_serverTime(static_cast<std::int64_t>(std::time(nullptr))) {}

OvProtocol::~OvProtocol() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_appList.clear();
}

const std::string& OvProtocol::hardwareId() {
  if (m_hardwareId.empty()) m_hardwareId = getHardwareId();
  return m_hardwareId;
}

std::string OvProtocol::buildHeader(const UploadHeader& header) {
  std::lock_guard<std::mutex> hold(m_lock);
  wptree tree;
  putWide(tree, L"msg_type", std::to_string(header.msg_type));
  putWide(tree, L"app_name", header.app_name);
  putWide(tree, L"app_version", header.app_version);
  putWide(tree, L"device_id", header.device_id);
  putWide(tree, L"ov_devid", hardwareId());
  putWide(tree, L"timestamp", header.timestamp);
  m_lastMessage = json::writeWide(tree);
  return m_lastMessage;
}

void OvProtocol::clearActions() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_actions.clear();
}

void OvProtocol::addAction(const ActionRow& row) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string timestamp = row.timestamp;
  try {
    timestamp = std::to_string(boost::lexical_cast<std::int64_t>(row.timestamp));
  } catch (const boost::bad_lexical_cast&) {
    // Not a number: the row goes out with the text it was stored with.
  }
  wptree action;
  putWide(action, L"key", row.key);
  putWide(action, L"count", std::to_string(row.count));
  putWide(action, L"data", row.data);
  putWide(action, L"timestamp", timestamp);
  m_actions.push_back({L"", action});
}

std::string OvProtocol::buildActions(const std::string& header) {
  std::lock_guard<std::mutex> hold(m_lock);
  wptree tree;
  std::string error;
  if (!json::readWide(header, tree, error)) {
    writeLog(4, "%s %s", "Build Actions Error:", error.c_str());
    return {};
  }
  tree.push_back({L"actions", m_actions});
  m_lastMessage = json::writeWide(tree);
  return m_lastMessage;
}

std::string OvProtocol::wrap(const std::string& message) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  std::string error, name;
  try {
    if (!json::readNarrow(message, tree, error)) throw std::runtime_error(error);
    name = tree.get<std::string>("app_name");
  } catch (const std::exception& e) {
    writeLog(4, "%s %s", "Wrap Error:", e.what());
    return {};
  }
  const auto id = m_appIds.find(name);
  if (id == m_appIds.end()) {
    writeLog(4, "%s", "Wrap Error, App-Id not found.");
    return message;
  }
  const auto key = m_keys.find(id->second);
  std::string data;
  // A message the server could not decipher is not sent at all.
  if (!::encryptMsg(m_cipher, message, data, key == m_keys.end() ? std::string() : key->second)) {
    writeLog(4, "%s", "Encrypt Msg Failed.");
    return {};
  }
  ptree envelope;
  putNarrow(envelope, "data_version", "2.0");
  putNarrow(envelope, "app_id", std::to_string(id->second));
  putNarrow(envelope, "data", data);
  m_lastEnvelope = json::writeNarrow(envelope);
  return m_lastEnvelope;
}

std::string OvProtocol::strategyQuery(std::int32_t type) {
  return (type == kMsgKeyStrategy ? "/?type=" : "?type=") + std::to_string(type);
}

bool OvProtocol::parseGetReply(std::string& message, const std::string& reply) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  std::string error;
  if (!json::readNarrow(reply, tree, error)) {
    writeLog(4, "%s %s", "Parse GET Error:", error.c_str());
    return false;
  }
  try {
    const std::string result = tree.get<std::string>("result");
    message = tree.get<std::string>("message");
    return result == "true";
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse GET Error:", e.what());
    return false;
  }
}

bool OvProtocol::encryptMsg(const std::string& plain, std::string& out, const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  return ::encryptMsg(m_cipher, plain, out, key);
}

bool OvProtocol::decryptMsg(const std::string& cipher, std::string& out, const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  return ::decryptMsg(m_cipher, cipher, out, key);
}

std::int32_t OvProtocol::getMsgType(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  std::string error;
  try {
    if (!json::readNarrow(doc, tree, error)) throw std::runtime_error(error);
    return tree.get<std::int32_t>("msg_type");
  } catch (const std::exception& e) {
    writeLog(4, "Get msg type error: %s", e.what());
    return kMsgUnreadable;
  }
}

bool OvProtocol::readStrategy(const std::string& doc, std::int32_t type, const char* errorLabel, ptree& out) {
  std::string error;
  try {
    if (!json::readNarrow(doc, out, error)) throw std::runtime_error(error);
    return out.get<std::int32_t>("msg_type") == type;
  } catch (const std::exception& e) {
    writeLog(4, "%s %s", errorLabel, e.what());
    return false;
  }
}

bool OvProtocol::parseTimeStrategy(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  if (!readStrategy(doc, kMsgTimeStrategy, "Parse Time Error:", tree)) return false;
  try {
    const auto serverTime = tree.get<std::int64_t>("server_time");
    // Refused before anything is done with it: the last time received stays.
    if (!saneTime(serverTime)) {
      writeLog(4, "%s server_time %lld is out of range.", "Parse Time Error:", static_cast<long long>(serverTime));
      return false;
    }
    m_serverTime = serverTime;
    m_timeReceived = true;
    return true;
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse Time Error:", e.what());
    return false;
  }
}

bool OvProtocol::parsePostStrategy(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  if (!readStrategy(doc, kMsgPostStrategy, "Parse Post Error:", tree)) return false;
  try {
    m_postSwitch = tree.get<bool>("start");
    m_postPeriod = tree.get<std::int32_t>("period");
    return true;
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse Post Error:", e.what());
    return false;
  }
}

bool OvProtocol::parseAppStrategy(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  if (!readStrategy(doc, kMsgAppStrategy, "Parse App-Id Error:", tree)) return false;
  m_appList.clear();
  const ptree* products = nullptr;
  try {
    products = &tree.get_child("products");
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse products Error:", e.what());
    return false;
  }
  for (const auto& element : *products) {
    try {
      AppStrategyEntry entry;
      entry.appId = element.second.get<std::int32_t>("id");
      entry.appName = element.second.get<std::string>("name");
      entry.start = element.second.get<bool>("start");
      m_appIds[entry.appName] = entry.appId;
      m_appList.push_back(std::move(entry));
    } catch (const boost::property_tree::ptree_error& e) {
      writeLog(4, "%s %s", "Parse App-Id Error:", e.what());
      return false;
    }
  }
  writeLog(1, "%s", "Parse App-Id Done.");
  return true;
}

bool OvProtocol::parseKeyStrategy(const std::string& doc) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  if (!readStrategy(doc, kMsgKeyStrategy, "Parse Key Error:", tree)) return false;
  // A strategy that fails part way leaves the keys it replaces in place.
  std::map<std::int32_t, std::string> keys;
  try {
    for (const auto& element : tree.get_child("keys"))
      keys[element.second.get<std::int32_t>("id")] = element.second.get<std::string>("value");
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse Key Error:", e.what());
    return false;
  }
  m_keys.swap(keys);
  return true;
}

void OvProtocol::clearAppList() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_appList.clear();
}

std::vector<AppStrategyEntry> OvProtocol::appList() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_appList;
}

std::int64_t OvProtocol::serverTime() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_serverTime;
}

bool OvProtocol::postSwitch() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_postSwitch;
}

std::int32_t OvProtocol::postPeriod() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_postPeriod;
}

bool OvProtocol::timeReceived() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_timeReceived;
}

bool OvProtocol::appIdsEmpty() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_appIds.empty();
}

bool OvProtocol::keysEmpty() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_keys.empty();
}

std::optional<std::int32_t> OvProtocol::appIdOf(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto it = m_appIds.find(name);
  if (it == m_appIds.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OvProtocol::keyOf(std::int32_t id) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto it = m_keys.find(id);
  if (it == m_keys.end()) return std::nullopt;
  return it->second;
}

std::string OvProtocol::lastMessage() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lastMessage;
}

std::string OvProtocol::lastEnvelope() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lastEnvelope;
}

}  // namespace ZEL
