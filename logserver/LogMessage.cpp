#include "logserver/LogMessage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <sstream>

#include "logserver/MessageFramer.h"
#include "servicelog/servicelog.h"

namespace ZEL {

namespace pt = boost::property_tree;

namespace {

// A member must be a scalar: an object or array where a number or text belongs is no value.
const pt::ptree& scalar(const pt::ptree& tree, const char* key) {
  const pt::ptree& node = tree.get_child(key);
  if (!node.empty()) throw pt::ptree_bad_data("value is not a scalar (" + std::string(key) + ")", key);
  return node;
}

std::int32_t intMember(const pt::ptree& tree, const char* key) {
  return scalar(tree, key).get_value<std::int32_t>();
}

std::string textMember(const pt::ptree& tree, const char* key) {
  return scalar(tree, key).get_value<std::string>();
}

}  // namespace

void readBoundedJson(const std::string& text, pt::ptree& tree) {
  // The reader recurses once per level: a deep text would use up the stack.
  if (nestedDeeperThan(text.data(), text.size()))
    throw pt::json_parser_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", "", 0);
  // The same reader that read_json runs, fed the text's bytes directly rather than through a
  // stream's buffer one character at a time: same grammar, same errors, a fraction of the cost.
  namespace jd = pt::json_parser::detail;
  jd::standard_callbacks<pt::ptree> callbacks;
  jd::encoding<char> encoding;
  jd::read_json_internal(text.data(), text.data() + text.size(), encoding, callbacks, std::string());
  tree.swap(callbacks.output());
}

bool parseLogMessage(const std::string& text, LogMessage& msg) {
  std::string error;
  if (readLogMessage(text, msg, error)) return true;
  writeLog(4, "Parse Log Message Error: %s", error.c_str());
  return false;
}

bool readLogMessage(const std::string& text, LogMessage& msg, std::string& error) {
  try {
    pt::ptree tree;
    readBoundedJson(text, tree);
    msg.msg_type = intMember(tree, "msg_type");
    msg.appid = textMember(tree, "appid");
    switch (msg.msg_type) {
      case kLogMsgRegister:
        msg.log_type = intMember(tree, "log_type");
        msg.appname = textMember(tree, "appname");
        msg.appversion = textMember(tree, "appversion");
        break;
      case kLogMsgEvent:
      case kLogMsgEvent2:
      case kLogMsgEvent3:
        msg.log_type = intMember(tree, "log_type");
        break;
      case kLogMsgAction:
        msg.log_type = intMember(tree, "log_type");
        msg.actdata = textMember(tree, "actdata");
        msg.actname = textMember(tree, "actname");
        break;
      case kLogMsgActionCount:
        msg.log_type = intMember(tree, "log_type");
        msg.actcount = intMember(tree, "actcount");
        msg.actname = textMember(tree, "actname");
        break;
      default:
        break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string buildAppIdReply(const std::string& appid) {
  pt::ptree tree;
  tree.put("msg_type", std::to_string(kLogMsgAppId));
  // Appended, not put(): put() would read an app id holding "." as a path.
  tree.push_back({"appid", pt::ptree(appid)});
  std::ostringstream out;
  pt::write_json(out, tree, true);
  return out.str();
}

}  // namespace ZEL
