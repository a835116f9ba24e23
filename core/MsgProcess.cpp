/*
 * Builds and reads the JSON documents of the message protocol, whose bodies travel as base64. Each
 * builder encodes the body into bodyText_, puts the fields into a tree and leaves the text in
 * output_, returning a reference that the next builder call overwrites; an empty text means the
 * body was refused. Parsing goes the other way, into recv_, and takes parseLock_. The builders
 * take no lock although they share output_, bodyText_ and the id counter, so calls to them must
 * not overlap.
 */
#include "core/MsgProcess.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "core/identity.h"
#include "core/msglog.h"
#include "platform/core/MessageFramer.h"

namespace BXNClient {

namespace {

using boost::property_tree::ptree;
constexpr const char* kVersion = "3.0";

// Gives the 6-bit value of a digit, so "/" is 63, and -1 for anything else; as "=" is among those,
// padding in the wrong place is refused too.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string writeJson(const ptree& tree) {
  std::ostringstream out;
  // The last argument asks for indented output over several lines; property_tree writes each value
  // as a quoted string, numbers included.
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

}  // namespace

MsgProcess::MsgProcess(const std::string& clientId, const std::string& userId) {
  setLocalIds(clientId, userId);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // A starting point from 0 to 999999, so that message ids do not begin at the same number in each
  // run.
  counter_ = std::rand() % 1000000;
}

// The guid is derived from the device id and both local ids, so it is computed last and again
// whenever the ids are set.
void MsgProcess::setLocalIds(const std::string& clientId, const std::string& userId) {
  clientId_ = clientId;
  userId_ = userId;
  getDevIdFromReg(devId_, hwId_);
  guid_ = makeGuid(devId_, clientId_, userId_);
}

// Hashes the three ids, joined in this order, with SHA-1 and writes the digest in hexadecimal. The
// order is part of the result: swapping two ids gives another guid.
std::string MsgProcess::makeGuid(const std::string& devId, const std::string& clientId, const std::string& userId) {
  const std::string text = devId + clientId + userId;
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  std::string guid;
  char word[16];
  for (unsigned w : digest) {
    // Leading zeros are not written, so a word of 0x0000ab12 adds "ab12" and the length of the
    // guid varies; a padded format would change the guids.
    std::snprintf(word, sizeof word, "%x", w);
    guid += word;
  }
  return guid;
}

bool MsgProcess::encodeBase64(const std::string& in, std::string& out) {
  using namespace boost::archive::iterators;
  using It = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  out.clear();
  // An empty input counts as a failure here, while decodeBase64 accepts one; encodeBody therefore
  // refuses an empty body.
  if (in.empty()) return false;
  try {
    out.assign(It(in.begin()), It(in.end()));
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
  // Fills up to a multiple of four: 4 bytes give 6 digits and (3 - 1) % 3 = 2 signs, 5 bytes give
  // 7 digits and one sign, and 6 bytes need none.
  out.append((3 - in.size() % 3) % 3, '=');
  return !out.empty();
}

// Decodes strictly, so each byte sequence has just one accepted spelling. The output is cleared
// before the input is read, so both must not be the same string.
bool MsgProcess::decodeBase64(const std::string& in, std::string& out) {
  using namespace boost::archive::iterators;
  using It = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
  out.clear();
  if (in.empty()) return true;
  // Whole groups of four, at most two "=" and only at the end, and no bits set past the data.
  if (in.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  const std::size_t data = in.size() - pad;
  for (std::size_t i = 0; i < data; ++i)
    if (base64Value(in[i]) < 0) return false;
  if (data == 0) return false;
  const int last = base64Value(in[data - 1]);
  // One "=" leaves 2 spare bits in the last digit, two leave 4, and they must be zero. "QQ==" ends
  // in Q, 16, whose low four bits are 0, and gives "A"; "QR==" ends in 17 and is refused.
  if ((pad == 1 && (last & 0x3)) || (pad == 2 && (last & 0xF))) return false;
  const std::string digits = in.substr(0, data);
  // Whole bytes only: 2 digits hold 12 bits and give 1 byte, 6 digits hold 36 bits and give 4.
  // Counting them keeps the spare bits from becoming an extra byte.
  const std::size_t bytes = data * 6 / 8;
  try {
    It it(digits.begin());
    for (std::size_t i = 0; i < bytes; ++i, ++it) out.push_back(static_cast<char>(*it));
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
  return !out.empty();
}

bool MsgProcess::encodeBody(const std::string& body) {
  // Cleared before the checks, so a builder that returns early hands back an empty text, not the
  // previous document.
  output_.clear();
  // The limit applies to the raw body; its base64 form is about a third longer.
  if (body.size() > kMaxBody) {
    writeMsgLog(4, "Message body too long, length=%zu; nothing sent.", body.size());
    return false;
  }
  if (!encodeBase64(body, bodyText_)) {
    writeMsgLog(4, "Base64 failed:%s", body.c_str());
    return false;
  }
  return true;
}

// Counts up before use: with the counter at 41 and the prefix "u", the id is "u42". It is also
// kept in lastMsgId_.
std::string MsgProcess::nextMsgId(const std::string& prefix) {
  ++counter_;
  lastMsgId_ = prefix + std::to_string(counter_);
  return lastMsgId_;
}

const std::string& MsgProcess::makeClientUpMsg(MsgRecord& record) {
  // Written into the caller's record, which is why this builder takes it without const.
  record.platform = "Windows";
  ptree t;
  t.put("version", kVersion);
  t.put("msgtype", "102");
  t.put("guid", guid_);
  t.put("appclientid", record.srcClientId);
  t.put("appuserid", record.srcUserId);
  ptree info;
  info.put("appversion", record.appVersion);
  info.put("platform", record.platform);
  t.add_child("clientinfo", info);
  output_ = writeJson(t);
  return output_;
}

const std::string& MsgProcess::makeNetMsg(const std::string& body, const MsgRecord& record) {
  if (!encodeBody(body)) return output_;
  ptree t;
  t.put("version", kVersion);
  t.put("msgtype", "104");
  t.put("guid", guid_);
  t.put("appclientid", record.srcClientId);
  t.put("appuserid", record.srcUserId);
  t.put("msgbody", bodyText_);
  output_ = writeJson(t);
  return output_;
}

const std::string& MsgProcess::makeMsgByClient(const std::string& body, const MsgRecord& record) {
  if (!encodeBody(body)) return output_;
  ptree t;
  t.put("version", kVersion);
  t.put("msgtype", "106");
  t.put("dstclientid", record.dstClientId);
  // The key is sent even though it is empty, because parseMsg demands "dstuserid" in a document of
  // type 106 and would refuse one without it.
  t.put("dstuserid", "");
  t.put("srcclientid", record.srcClientId);
  t.put("srcuserid", record.srcUserId);
  t.put("msgbody", bodyText_);
  t.put("msgid", nextMsgId(clientId_));
  output_ = writeJson(t);
  return output_;
}

const std::string& MsgProcess::makeMsgByUser(const std::string& body, const MsgRecord& record) {
  if (!encodeBody(body)) return output_;
  ptree t;
  t.put("version", kVersion);
  t.put("msgtype", "106");
  t.put("dstclientid", record.dstClientId);
  t.put("dstuserid", record.dstUserId);
  t.put("srcclientid", record.srcClientId);
  t.put("srcuserid", record.srcUserId);
  t.put("msgbody", bodyText_);
  // The same type as a message to a client, but with the id built on the local user id and the
  // destination user filled in.
  t.put("msgid", nextMsgId(userId_));
  output_ = writeJson(t);
  return output_;
}

const std::string& MsgProcess::makeNetMsgByUser(const std::string& body, const MsgRecord& record) {
  if (!encodeBody(body)) return output_;
  ptree t;
  t.put("version", kVersion);
  t.put("msgtype", "107");
  t.put("guid", guid_);
  t.put("appclientid", record.srcClientId);
  t.put("appuserid", record.srcUserId);
  t.put("groupid", record.groupId);
  t.put("dstuserid", record.dstUserId);
  t.put("msgid", nextMsgId(userId_));
  t.put("msgbody", bodyText_);
  output_ = writeJson(t);
  return output_;
}

int MsgProcess::sendResult() const {
  // parseMsg may be writing the value on another thread, under the same lock.
  std::lock_guard<std::mutex> lock(parseLock_);
  return sendResult_;
}

// Reads one document into recv_ and copies it to out, on failure too: an unreadable document has
// type kNoMessage, while one whose body is not valid base64 keeps its type and the undecoded body.
// An empty text returns before out is touched.
bool MsgProcess::parseMsg(const std::string& text, RecvMsg* out) {
  if (text.empty()) return false;
  std::lock_guard<std::mutex> lock(parseLock_);
  // Starts from an empty record, so fields that the present type does not carry hold nothing from
  // the message before.
  recv_ = RecvMsg{};
  bool ok = true;
  try {
    // The reader recurses once per level: a deeper document is refused before it is read.
    if (ovl::platform::nestedDeeperThan(text.data(), text.size()))
      throw std::runtime_error("document nested too deeply");
    ptree t;
    std::istringstream in(text);
    boost::property_tree::read_json(in, t);
    // Throws when the type is missing or not a number, which ends in the handler below.
    recv_.msgType = t.get<int>("msgtype");
    // get throws on a missing key, so every key named in a case is mandatory for that type; an
    // empty value is accepted.
    auto s = [&](const char* key, std::string& field) { field = t.get<std::string>(key); };
    switch (recv_.msgType) {
      case 102:
      case 103:
        s("guid", recv_.guid), s("appclientid", recv_.srcClientId), s("appuserid", recv_.srcUserId);
        break;
      case 104:
        s("guid", recv_.guid), s("appclientid", recv_.srcClientId), s("appuserid", recv_.srcUserId);
        s("msgbody", recv_.body);
        break;
      case 105:
        s("guid", recv_.guid), s("appclientid", recv_.dstClientId), s("dstuserid", recv_.dstUserId);
        s("msgid", recv_.msgId), s("msgbody", recv_.body);
        break;
      case 106:
        s("dstclientid", recv_.dstClientId), s("srcclientid", recv_.srcClientId);
        s("dstuserid", recv_.dstUserId), s("srcuserid", recv_.srcUserId), s("msgbody", recv_.body);
        break;
      case 107:
        s("guid", recv_.guid), s("appclientid", recv_.dstClientId), s("appclientid", recv_.srcClientId);
        s("dstuserid", recv_.dstUserId), s("appuserid", recv_.srcUserId), s("msgid", recv_.msgId);
        s("msgbody", recv_.body);
        break;
      case 108:
        s("guid", recv_.guid), s("appclientid", recv_.srcClientId), s("appuserid", recv_.srcUserId);
        s("dstuserid", recv_.dstUserId), s("msgbody", recv_.body);
        break;
      case 109:
        // sendResult_ is kept apart from recv_, so the last result survives the parsing of later
        // messages of other types.
        sendResult_ = recv_.result = t.get<int>("result");
        s("msgid", recv_.msgId);
        break;
      case 201:
        s("guid", recv_.guid);
        break;
      case 202:
        s("guid", recv_.guid), s("msgbody", recv_.body);
        break;
      case 301:
      case 302:
        s("guid", recv_.guid), s("appclientid", recv_.dstClientId), s("dstuserid", recv_.dstUserId);
        if (recv_.msgType == 302) s("msgbody", recv_.body);
        break;
      case 401:
      case 402:
        s("appclientid", recv_.dstClientId), s("appuserid", recv_.dstUserId), s("msgbody", recv_.body);
        s("msgid", recv_.msgId), s("guid", recv_.guid);
        break;
      // A type not listed is accepted as long as it has a guid; nothing else of it is kept.
      default:
        s("guid", recv_.guid);
        break;
    }
  } catch (const std::exception& e) {
    writeMsgLog(4, "PARSE: %s\n%s", e.what(), text.c_str());
    recv_.msgType = kNoMessage;
    ok = false;
  }
  if (ok && !recv_.body.empty()) {
    // White space around the digits would spoil the length check: "QQ==" with a line break is 5
    // characters, not a multiple of four.
    boost::algorithm::trim(recv_.body);
    // A separate string is needed, since decodeBase64 empties its output before it reads the
    // input.
    std::string decoded;
    if (!decodeBase64(recv_.body, decoded)) {
      writeMsgLog(4, "Base64 decode failed, type=%d, body length=%zu", recv_.msgType, recv_.body.size());
      ok = false;
    } else {
      recv_.body.swap(decoded);
    }
  }
  if (out) *out = recv_;
  return ok;
}

}  // namespace BXNClient
