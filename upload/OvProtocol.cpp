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

// Guards the pointer and the count together; it lives outside the class object because it is
// needed while no instance exists.
std::mutex g_instanceLock;
OvProtocol* g_instance = nullptr;
int g_holders = 0;

// Appends a leaf without looking for an existing key, so the order of the calls is the order of
// the members in the text.
void putWide(wptree& tree, const wchar_t* key, const std::string& utf8) {
  tree.push_back({key, wptree(json::toUnits(utf8))});
}

// Already what lexical_cast and the decimal writing would make of it: the common case of a stored
// timestamp, which then needs neither.
bool isPlainDecimal(const std::string& s) {
  const std::size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t digits = s.size() - sign;
  if (digits == 0 || digits > 18 || (s[sign] == '0' && (digits > 1 || sign))) return false;
  for (std::size_t i = sign; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// An action's timestamp read as a signed 64-bit number and written in decimal; a text that is no
// number goes out as it was stored.
std::string actionTimestamp(const std::string& text) {
  if (isPlainDecimal(text)) return text;
  try {
    return std::to_string(boost::lexical_cast<std::int64_t>(text));
  } catch (const boost::bad_lexical_cast&) {
    return text;
  }
}

// One member line of the wide form at the given depth, the key plain ASCII.
void member(std::string& out, int depth, std::string_view key, std::string_view value, bool last) {
  out.append(4 * depth, ' ');
  out.push_back('"');
  out.append(key);
  out.append("\": ");
  json::appendWideString(out, value);
  out.append(last ? "\n" : ",\n");
}

}  // namespace

// Each call needs one matching releaseInstance, and the pointer must not be used after that
// release, which may destroy the object.
OvProtocol* OvProtocol::holdInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (!g_instance) g_instance = new OvProtocol();
  ++g_holders;
  return g_instance;
}

void OvProtocol::releaseInstance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  // A release without a holder is ignored, so the count cannot go below zero.
  if (g_holders == 0) return;
  if (--g_holders == 0) {
    delete g_instance;
    g_instance = nullptr;
  }
}

// Until a time strategy arrives, serverTime returns the local time of construction; timeReceived
// tells the two cases apart.
OvProtocol::OvProtocol() : m_serverTime(static_cast<std::int64_t>(std::time(nullptr))) {}

OvProtocol::~OvProtocol() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_appList.clear();
}

// Looked up on first use and then kept; an empty result is not kept, so the next call asks again.
// The caller holds m_lock.
const std::string& OvProtocol::hardwareId() {
  if (m_hardwareId.empty()) m_hardwareId = getHardwareId();
  return m_hardwareId;
}

// The header members of an upload message, each on its line, in their order.
void OvProtocol::appendHeaderMembers(std::string& out, const UploadHeader& header, bool more) {
  member(out, 1, "msg_type", std::to_string(header.msg_type), false);
  member(out, 1, "app_name", header.app_name, false);
  member(out, 1, "app_version", header.app_version, false);
  member(out, 1, "device_id", header.device_id, false);
  member(out, 1, "ov_devid", hardwareId(), false);
  member(out, 1, "timestamp", header.timestamp, !more);
}

std::string OvProtocol::buildHeader(const UploadHeader& header) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string out = "{\n";
  appendHeaderMembers(out, header, false);
  out.append("}\n");
  m_lastMessage = out;
  return out;
}

// Must run before the rows of a new batch are added, since buildActions leaves the pending rows in
// place and would send them again.
void OvProtocol::clearActions() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_actions.clear();
}

void OvProtocol::addAction(const ActionRow& row) {
  std::lock_guard<std::mutex> hold(m_lock);
  const std::string timestamp = actionTimestamp(row.timestamp);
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
    // The empty text travels on safely: wrap cannot read it either and returns an empty text,
    // which the scheduler does not post.
    return {};
  }
  // The rows are copied in after the header's own members. With no pending rows the member is
  // written as an empty string, because an empty tree node has no array form.
  tree.push_back({L"actions", m_actions});
  m_lastMessage = json::writeWide(tree);
  return m_lastMessage;
}

std::string OvProtocol::buildActionMessage(const UploadHeader& header, const std::vector<StoredAction>& rows) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string out;
  out.reserve(512 + rows.size() * 192);
  out.append("{\n");
  appendHeaderMembers(out, header, true);
  if (rows.empty()) {
    // An empty node is written as an empty string.
    member(out, 1, "actions", "", true);
  } else {
    out.append("    \"actions\": [\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const StoredAction& row = rows[i];
      out.append("        {\n");
      member(out, 3, "key", row.key, false);
      member(out, 3, "count", std::to_string(row.count), false);
      member(out, 3, "data", row.data, false);
      member(out, 3, "timestamp", actionTimestamp(row.timestamp), true);
      out.append(i + 1 < rows.size() ? "        },\n" : "        }\n");
    }
    out.append("    ]\n");
  }
  out.append("}\n");
  m_lastMessage = out;
  return out;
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
  return wrapLocked(message, name);
}

std::string OvProtocol::wrap(const std::string& message, const std::string& appName) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The name as the message carries it, and the server reads it back: without invalid sequences.
  return wrapLocked(message, json::fromUnits(json::toUnits(appName)));
}

std::string OvProtocol::wrapLocked(const std::string& message, const std::string& name) {
  const auto id = m_appIds.find(name);
  if (id == m_appIds.end()) {
    writeLog(4, "%s", "Wrap Error, App-Id not found.");
    return message;
  }
  const auto key = m_keys.find(id->second);
  // The narrow writer's layout; none of the three values needs an escape.
  std::string envelope = "{\n    \"data_version\": \"2.0\",\n    \"app_id\": \"" + std::to_string(id->second) +
                         "\",\n    \"data\": \"";
  envelope.reserve(envelope.size() + 2 * (message.size() + AesCipher::kBlockSize) + 4);
  // A message the server could not decipher is not sent at all.
  if (!appendEncryptedMsg(m_cipher, message, envelope, key == m_keys.end() ? std::string() : key->second)) {
    writeLog(4, "%s", "Encrypt Msg Failed.");
    return {};
  }
  envelope.append("\"\n}\n");
  m_lastEnvelope = envelope;
  return envelope;
}

// The key strategy takes a slash before its query: type 101 gives "/?type=101", while type 100
// gives "?type=100".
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
    // Filled in before the result is judged, so a refused reply returns false with its message
    // still handed to the caller.
    message = tree.get<std::string>("message");
    // The tree keeps JSON literals as text, so a bare true and a quoted "true" both match.
    return result == "true";
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse GET Error:", e.what());
    return false;
  }
}

bool OvProtocol::encryptMsg(const std::string& plain, std::string& out, const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The leading colons reach the free function; without them the name would find this member.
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
    // Callers get one value for bad JSON and for a missing or non-numeric type, so they need no
    // separate error path.
    return kMsgUnreadable;
  }
}

bool OvProtocol::readStrategy(const std::string& doc, std::int32_t type, const char* errorLabel, ptree& out) {
  std::string error;
  try {
    if (!json::readNarrow(doc, out, error)) throw std::runtime_error(error);
    // The tree stays filled, so the caller takes the remaining members from it without parsing
    // again.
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
    // The conversion to bool accepts 1 and 0 as well as true and false.
    m_postSwitch = tree.get<bool>("start");
    // Stored without a range check, so zero and negative periods pass through to the reader.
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
  // Cleared only once the type has matched, so a document of another type leaves the list alone.
  m_appList.clear();
  // Points into tree, which must therefore outlive the loop.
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
      // Must come before the move below, which takes the name out of entry. The map is added to,
      // not replaced: names from earlier strategies keep their ids, and a repeated name gets the
      // newer one.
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
    // When an id appears twice, the later value wins.
    for (const auto& element : tree.get_child("keys"))
      keys[element.second.get<std::int32_t>("id")] = element.second.get<std::string>("value");
  } catch (const boost::property_tree::ptree_error& e) {
    writeLog(4, "%s %s", "Parse Key Error:", e.what());
    return false;
  }
  // The whole map is replaced, so an id absent from this document has no key afterwards, and an
  // empty list leaves keysEmpty true.
  m_keys.swap(keys);
  return true;
}

void OvProtocol::clearAppList() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_appList.clear();
}

// Returns a copy, so the caller can walk it without the lock while another thread parses a new
// strategy.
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

// Having no value means no key is stored for the id, which differs from a key stored as an empty
// text.
std::optional<std::string> OvProtocol::keyOf(std::int32_t id) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto it = m_keys.find(id);
  if (it == m_keys.end()) return std::nullopt;
  return it->second;
}

// A failed buildActions leaves the previous text here.
std::string OvProtocol::lastMessage() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lastMessage;
}

// Changes only when wrap completes an envelope; a message returned bare or refused leaves the
// older one.
std::string OvProtocol::lastEnvelope() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lastEnvelope;
}

}  // namespace ZEL
