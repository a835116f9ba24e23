#include "logserver/LogMessage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

#include "logserver/LimitedLog.h"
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
  writeLog(4, "Parse Log Message Error: %s; the message: %s", error.c_str(), escapedPrefix(text).c_str());
  return false;
}

bool parseLogMessage(const std::string& text, LogMessage& msg, LimitedLog& errors) {
  std::string error;
  if (readLogMessage(text, msg, error)) return true;
  errors.write(4, "Parse Log Message Error: %s; the message: %s", error.c_str(), escapedPrefix(text).c_str());
  return false;
}

namespace {

// The shape applications send: one object whose members hold texts without escapes or plain
// integers, every byte ASCII, no key twice. Read here without building a tree; anything else, and
// anything this reader is unsure of, goes to the full reader, which gives the same record.
class FlatMessage {
 public:
  explicit FlatMessage(std::string_view t) : t_(t) { ok_ = read(); }
  bool ok() const { return ok_; }

  // The member's text, or nullopt when it is missing.
  std::optional<std::string_view> text(std::string_view key) const {
    for (std::size_t k = 0; k < n_; ++k)
      if (members_[k].key == key) return members_[k].value;
    return std::nullopt;
  }
  // The member as a 32-bit integer when its text is plainly one (up to nine digits).
  std::optional<std::int32_t> integer(std::string_view key) const {
    auto v = text(key);
    if (!v) return std::nullopt;
    std::string_view d = *v;
    bool negative = !d.empty() && d.front() == '-';
    if (negative) d.remove_prefix(1);
    if (d.empty() || d.size() > 9 || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    std::from_chars(d.data(), d.data() + d.size(), value);
    return negative ? -value : value;
  }

 private:
  struct Member {
    std::string_view key, value;
  };
  static constexpr std::size_t kMaxMembers = 16;

  void skipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // A quoted text without escapes, control characters or bytes above 127; i_ on its opening quote.
  bool quoted(std::string_view& out) {
    std::size_t start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++i_;
    }
    if (i_ >= t_.size()) return false;
    out = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }
  // -?(0|[1-9][0-9]*), followed by what may follow a value.
  bool number(std::string_view& out) {
    std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    std::size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < t_.size() && std::string_view(", \t\n\r}").find(t_[i_]) == std::string_view::npos) return false;
    out = t_.substr(start, i_ - start);
    return true;
  }
  bool read() {
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != '{') return false;
    ++i_;
    for (;;) {
      skipSpace();
      if (i_ >= t_.size() || t_[i_] != '"' || n_ == kMaxMembers) return false;
      Member m;
      if (!quoted(m.key)) return false;
      skipSpace();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      skipSpace();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '"') {
        if (!quoted(m.value)) return false;
      } else if (t_[i_] == '-' || (t_[i_] >= '0' && t_[i_] <= '9')) {
        if (!number(m.value)) return false;
      } else {
        return false;
      }
      if (text(m.key)) return false;  // which of two the full reader takes is its own affair
      members_[n_++] = m;
      skipSpace();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ >= t_.size() || t_[i_] != '}') return false;
      ++i_;
      skipSpace();
      return i_ == t_.size();
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  Member members_[kMaxMembers];
  std::size_t n_ = 0;
  bool ok_ = false;
};

// The record from a flat message; false, with msg untouched, when the full reader must decide.
bool readFlatLogMessage(const std::string& text, LogMessage& msg) {
  FlatMessage f(text);
  if (!f.ok()) return false;
  auto type = f.integer("msg_type");
  auto appid = f.text("appid");
  if (!type || !appid) return false;
  LogMessage out = msg;
  out.msg_type = *type;
  out.appid = *appid;
  auto need = [&](std::int32_t& to, const char* key) {
    auto v = f.integer(key);
    if (v) to = *v;
    return v.has_value();
  };
  auto needText = [&](std::string& to, const char* key) {
    auto v = f.text(key);
    if (v) to = *v;
    return v.has_value();
  };
  bool ok = true;
  switch (out.msg_type) {
    case kLogMsgRegister:
      ok = need(out.log_type, "log_type") && needText(out.appname, "appname") && needText(out.appversion, "appversion");
      break;
    case kLogMsgEvent:
    case kLogMsgEvent2:
    case kLogMsgEvent3:
      ok = need(out.log_type, "log_type");
      break;
    case kLogMsgAction:
      ok = need(out.log_type, "log_type") && needText(out.actdata, "actdata") && needText(out.actname, "actname");
      break;
    case kLogMsgActionCount:
      ok = need(out.log_type, "log_type") && need(out.actcount, "actcount") && needText(out.actname, "actname");
      break;
    default:
      break;
  }
  if (!ok) return false;
  msg = std::move(out);
  return true;
}

}  // namespace

bool readLogMessage(const std::string& text, LogMessage& msg, std::string& error) {
  return readFlatLogMessage(text, msg) || readLogMessageFully(text, msg, error);
}

bool readLogMessageFully(const std::string& text, LogMessage& msg, std::string& error) {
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
