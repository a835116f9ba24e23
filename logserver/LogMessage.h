// The JSON messages that local applications send to the loopback log server, and the one reply.
#pragma once
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>

namespace ZEL {

// Loopback log message types ("msg_type").
enum LogMsgType : std::int32_t {
  kLogMsgRegister = 10,  // registration; answered with kLogMsgAppId
  kLogMsgEvent = 11,
  kLogMsgEvent2 = 12,
  kLogMsgAppId = 13,  // the reply the service sends
  kLogMsgAction = 14,
  kLogMsgActionCount = 15,
  kLogMsgHeartbeat = 17,
  kLogMsgEvent3 = 18,
};

// One parsed message. The engine queue reuses one record for every message, so a member that a
// message does not carry keeps the value of an earlier message.
struct LogMessage {
  std::int32_t msg_type = 0;
  std::string appid;
  std::int32_t log_type = 0;
  std::string appname;
  std::string appversion;
  std::string actname;  // Base64, decoded by the engine queue
  std::string actdata;  // Base64, decoded by the engine queue
  std::int32_t actcount = 0;
};

class LimitedLog;

// Parses one message text into msg. Integers may be JSON numbers or strings holding the number.
// On failure logs "Parse Log Message Error: %s" at level 4, with the reader's text and the first
// bytes of the message (escaped), and returns false; msg may then be partly overwritten and must
// not be acted on.
bool parseLogMessage(const std::string& text, LogMessage& msg);
// The same with the failure lines written through errors, for texts that any client can send.
bool parseLogMessage(const std::string& text, LogMessage& msg, LimitedLog& errors);

// The same parse without the log line: on failure `error` holds the reader's text.
bool readLogMessage(const std::string& text, LogMessage& msg, std::string& error);

// The same through the JSON tree reader alone, which readLogMessage leaves plain flat messages
// (texts without escapes, integers, ASCII) to skip; both give the same record.
bool readLogMessageFully(const std::string& text, LogMessage& msg, std::string& error);

// Reads a JSON text into tree, refusing one nested deeper than kMaxJsonDepth before the reader
// sees it. Throws the reader's errors (boost::property_tree::json_parser_error).
void readBoundedJson(const std::string& text, boost::property_tree::ptree& tree);

// The registration reply: {"msg_type": "13", "appid": appid}, pretty-printed, final newline.
std::string buildAppIdReply(const std::string& appid);

}  // namespace ZEL
