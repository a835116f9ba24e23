// The system-information documents of the protocol object.
#include "servicelog/servicelog.h"
#include "sysinfo/SysInfoDocument.h"
#include "upload/JsonForm.h"
#include "upload/OvProtocol.h"

namespace ZEL {

namespace {

using boost::property_tree::ptree;
using boost::property_tree::wptree;

// Appends the key as it stands, where ptree's own put would split it at dots into a path. Members
// keep the order of the calls, and a repeated key would give a second member.
void put(ptree& tree, const char* key, const std::string& value) { tree.push_back({key, ptree(value)}); }

// 1920 and 1080 give "1920x1080".
std::string resolutionText(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// The tree is wide, so each value passes through toUnits first. Numbers are stored as text: a
// language_id of 1033 becomes "1033".
std::string OvProtocol::buildMetrics(const SysInfo& info) {
  std::lock_guard<std::mutex> hold(m_lock);
  wptree tree;
  auto add = [&](const wchar_t* key, const std::string& value) { tree.push_back({key, wptree(json::toUnits(value))}); };
  add(L"os", info.os);
  add(L"os_version", info.os_version);
  add(L"os_edition", info.os_edition);
  add(L"dev_type", info.dev_type);
  add(L"resolution", info.resolution);
  add(L"sysbits", info.sysbits);
  add(L"cpu_sum", info.cpu_sum);
  add(L"total_mem", info.total_mem);
  add(L"language", info.language);
  add(L"language_id", std::to_string(info.language_id));
  add(L"timezone", std::to_string(info.timezone));
  return json::writeWide(tree);
}

std::string OvProtocol::buildMem(const std::string& totalMem) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  put(tree, "total_mem", totalMem);
  return json::writeNarrow(tree);
}

// Quantities carry their unit inside the text, so a frequency of 60 is stored as "60Hz".
std::string OvProtocol::buildVideoCard(const VideoCardInfo& info) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  put(tree, "name", info.name);
  put(tree, "manufacturer", info.manufacturer);
  put(tree, "chipset", info.chipset);
  put(tree, "dac_type", info.dac_type);
  put(tree, "memory", videoMemoryText(info.memory));
  put(tree, "frequency", std::to_string(info.frequency) + "Hz");
  put(tree, "resolution", resolutionText(info.width, info.height));
  put(tree, "pixelbits", std::to_string(info.pixelbits));
  return json::writeNarrow(tree);
}

std::string OvProtocol::buildDiskDrive(const DiskDriveInfo& info) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  put(tree, "sn", info.sn);
  put(tree, "manufacturer", info.manufacturer);
  put(tree, "model", info.model);
  put(tree, "size", diskSizeText(info.size));
  return json::writeNarrow(tree);
}

std::string OvProtocol::buildCpu(const CpuInfo& info) {
  std::lock_guard<std::mutex> hold(m_lock);
  ptree tree;
  put(tree, "name", info.name);
  put(tree, "manufacturer", info.manufacturer);
  put(tree, "physicalcores", std::to_string(info.physicalcores));
  put(tree, "logicalcores", std::to_string(info.logicalcores));
  put(tree, "frequency", cpuFrequencyText(info.frequency));
  return json::writeNarrow(tree);
}

// Parses both texts, hangs the document under the key at the message's top level and returns the
// new text. With key "cpu", {"name":"x"} added to {"a":"1"} gives {"a":"1","cpu":{"name":"x"}}.
// The arguments stay unchanged and a failure returns an empty string, so check the result before
// replacing a message with it.
std::string OvProtocol::addSysInfo(const std::string& key, const std::string& document, const std::string& message) {
  std::lock_guard<std::mutex> hold(m_lock);
  try {
    wptree msg, doc;
    std::string error;
    // The message is read first, and the document is not tried when that fails.
    if (!json::readWide(message, msg, error) || !json::readWide(document, doc, error)) {
      writeLog(4, "%s %s", "Add SysInfo Error:", error.c_str());
      return {};
    }
    const std::wstring k = json::toUnits(key);
    // find looks at direct children only and returns an associative iterator, which has to be
    // compared with not_found() rather than end(). A key already present has its subtree replaced
    // in place, so adding the same part twice leaves one member.
    auto it = msg.find(k);
    if (it != msg.not_found())
      msg.to_iterator(it)->second = doc;
    else
      msg.push_back({k, doc});
    return json::writeWide(msg);
  } catch (const std::exception& e) {
    // An exception from the conversion or the writing ends like a parse failure, logged and with
    // an empty result, and does not reach the caller.
    writeLog(4, "%s %s", "Add SysInfo Error:", e.what());
    return {};
  }
}

}  // namespace ZEL
