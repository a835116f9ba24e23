// The codec: the documents it builds, key by key; what it accepts of received ones; Base64; ids.
#include <openssl/sha.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <sstream>

#include "core/MsgProcess.h"
#include "tests/core/core_fixture.h"

using BXNClient::MsgProcess;
using BXNClient::MsgRecord;
using BXNClient::RecvMsg;

namespace {

// The top-level keys of a document in their order, and whether it is the writer's indented layout.
std::vector<std::string> keysOf(const std::string& doc) {
  boost::property_tree::ptree t;
  std::istringstream in(doc);
  boost::property_tree::read_json(in, t);
  std::vector<std::string> keys;
  // A property tree keeps its children in document order, so comparing this list checks the order
  // of the keys as well as their presence.
  for (auto& kv : t) keys.push_back(kv.first);
  return keys;
}

std::string valueOf(const std::string& doc, const std::string& key) {
  boost::property_tree::ptree t;
  std::istringstream in(doc);
  boost::property_tree::read_json(in, t);
  // The '\0' separator makes the whole key one step, where the default would split it at a dot. A
  // missing key throws and fails the case.
  return t.get<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
}

class CodecTest : public CoreTest {
 protected:
  // Source and destination hold different values, so a builder that mixed them up would show. The
  // platform is left unset on purpose: makeClientUpMsg is expected to fill it in.
  MsgRecord record() {
    MsgRecord r;
    r.srcClientId = "demo";
    r.srcUserId = "u1";
    r.dstClientId = "peer";
    r.dstUserId = "u2";
    r.groupId = "g7";
    r.appVersion = "1.2.3.4";
    return r;
  }
};

}  // namespace

TEST_F(CodecTest, BuildersWriteTheirKeysInOrderAsIndentedStrings) {
  MsgProcess p("demo", "u1");
  MsgRecord r = record();
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> keys;
  };
  // Writes to the record it is given: the platform, unset until now, is "Windows" afterwards.
  const std::string up = p.makeClientUpMsg(r);
  EXPECT_EQ(r.platform, "Windows");
  // The checks after the loop address these entries by position, so a new one belongs at the end.
  std::vector<Case> cases = {
      {"102", up, {"version", "msgtype", "guid", "appclientid", "appuserid", "clientinfo"}},
      {"104", p.makeNetMsg("hi", r), {"version", "msgtype", "guid", "appclientid", "appuserid", "msgbody"}},
      {"106 by client", p.makeMsgByClient("hi", r),
       {"version", "msgtype", "dstclientid", "dstuserid", "srcclientid", "srcuserid", "msgbody", "msgid"}},
      {"106 by user", p.makeMsgByUser("hi", r),
       {"version", "msgtype", "dstclientid", "dstuserid", "srcclientid", "srcuserid", "msgbody", "msgid"}},
      {"107", p.makeNetMsgByUser("hi", r),
       {"version", "msgtype", "guid", "appclientid", "appuserid", "groupid", "dstuserid", "msgid", "msgbody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keysOf(c.doc), c.keys);
    EXPECT_EQ(valueOf(c.doc, "version"), "3.0");
    // The quote after the colon shows that the type is written as a string, and the four spaces
    // that the layout is indented.
    EXPECT_NE(c.doc.find("    \"msgtype\": \""), std::string::npos) << "indented, every value a string";
    EXPECT_EQ(c.doc.back(), '\n');
  }
  EXPECT_EQ(valueOf(up, "guid"), p.clientGuid());
  EXPECT_NE(up.find("\"platform\": \"Windows\""), std::string::npos);
  EXPECT_NE(up.find("\"appversion\": \"1.2.3.4\""), std::string::npos);
  // The record names u2 as the destination user, yet a message addressed by client must leave the
  // field empty; the one addressed by user carries it.
  EXPECT_EQ(valueOf(cases[2].doc, "dstuserid"), "");
  EXPECT_EQ(valueOf(cases[3].doc, "dstuserid"), "u2");
  // The two bytes of "hi" split into the sextets 26, 6 and 36, which are a, G and k, with one = to
  // fill the group.
  EXPECT_EQ(valueOf(cases[1].doc, "msgbody"), "aGk=");
  EXPECT_EQ(valueOf(cases[4].doc, "groupid"), "g7");
}

TEST_F(CodecTest, MessageIdsCountUpWithTheirPrefixes) {
  MsgProcess p("demo", "u1");
  MsgRecord r = record();
  // The starting value is not fixed, so the expected ids are worked out from it.
  const long start = static_cast<long>(p.counter());
  EXPECT_LT(start, 1000000);
  const std::string a = valueOf(p.makeMsgByClient("x", r), "msgid");
  const std::string b = valueOf(p.makeMsgByUser("x", r), "msgid");
  const std::string c = valueOf(p.makeMsgByClient("x", r), "msgid");
  const std::string d = valueOf(p.makeNetMsgByUser("x", r), "msgid");
  // The counter is raised before it is used, so the first id ends in start + 1. The builders share
  // one counter, and only the prefix differs: the client id for makeMsgByClient, the user id for
  // the other two.
  EXPECT_EQ(a, "demo" + std::to_string(start + 1));
  EXPECT_EQ(b, "u1" + std::to_string(start + 2));
  EXPECT_EQ(c, "demo" + std::to_string(start + 3));
  EXPECT_EQ(d, "u1" + std::to_string(start + 4));
  EXPECT_EQ(p.lastMsgId(), d);
}

TEST_F(CodecTest, BodiesOverTheBoundAndEmptyBodiesAreRefusedWithALine) {
  MsgProcess p("demo", "u1");
  MsgRecord r = record();
  // Exactly at the bound of 2048 bytes, which must still pass. The bound applies to the raw body,
  // as its Base64 form is 2732 characters long.
  const std::string whole(2048, 'b');
  std::string expected;
  ASSERT_TRUE(MsgProcess::encodeBase64(whole, expected));
  EXPECT_EQ(valueOf(p.makeNetMsg(whole, r), "msgbody"), expected);
  // makeMsgByClient is used for the refusal because its documents carry a msgid; makeNetMsg has
  // none, so it could not show whether an id was spent.
  const long before = static_cast<long>(p.counter());
  EXPECT_EQ(p.makeMsgByClient(std::string(2049, 'b'), r), "");
  EXPECT_EQ(p.counter(), before) << "a refused message takes no id";
  EXPECT_NE(logText().find("Message body too long, length=2049"), std::string::npos);
  // An empty body is refused because encodeBase64 fails on empty input. The caller sees an empty
  // document, just as for a body that is too long.
  EXPECT_EQ(p.makeNetMsg("", r), "");
  EXPECT_NE(logText().find("[4]"), std::string::npos);
  EXPECT_NE(logText().find("Base64 failed:"), std::string::npos);
}

TEST_F(CodecTest, Base64TableOfTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Refusals cover text outside whole groups of four, = in the wrong place, and characters outside
  // the alphabet. In "QR==" the R is 17, binary 010001, and a single byte uses only its top two
  // bits, so the 1 at the end has no place to go.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"aGk=", true, "hi"},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"AA==", true, std::string(1, '\0')},
      {"AAAA", true, std::string(3, '\0')},
      {"QR==", false, ""},   // bits past the data
      {"QUI=x", false, ""},  // one past a whole group
      {"QUJDR", false, ""},
      {"====", false, ""},
      {"a===", false, ""},
      {"aG=k", false, ""},
      {"aGk", false, ""},
      {"aG k", false, ""},
      {"a\xff==", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A leftover value shows that a successful decode replaces the output, even for empty text.
    // After a failure the output is not checked, so callers cannot count on it.
    std::string out = "stale";
    EXPECT_EQ(MsgProcess::decodeBase64(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
  std::string enc;
  // The two directions differ on purpose in this table: decoding empty text succeeds, encoding it
  // does not.
  EXPECT_FALSE(MsgProcess::encodeBase64("", enc));
  // Lengths 1 to 4 go through two, one and no = signs and then into a second group. The last input
  // has a zero and a byte above 127, with its length given so that the zero does not end it.
  for (const std::string& in : std::vector<std::string>{"a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    ASSERT_TRUE(MsgProcess::encodeBase64(in, enc));
    EXPECT_EQ(enc.size() % 4, 0u);
    std::string back;
    ASSERT_TRUE(MsgProcess::decodeBase64(enc, back));
    EXPECT_EQ(back, in);
  }
}

TEST_F(CodecTest, ParseTableOfReceivedDocuments) {
  MsgProcess p("demo", "u1");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int type;
    std::string body;
  };
  // Two kinds of failure are kept apart. A document that cannot be read or lacks a required key
  // gives type 403 and an empty body. One whose body alone is bad Base64 keeps its own type and
  // the undecoded text. An unknown type such as 777 is accepted, and the white space around a body
  // is dropped before decoding.
  const std::vector<Case> cases = {
      {"105", R"({"msgtype":"105","guid":"g","appclientid":"demo","dstuserid":"u1","msgid":"m1","msgbody":"aGk="})", true, 105, "hi"},
      {"105 bare number", R"({"msgtype":105,"guid":"g","appclientid":"demo","dstuserid":"u1","msgid":"m1","msgbody":"aGk="})", true, 105, "hi"},
      {"105 without msgid", R"({"msgtype":"105","guid":"g","appclientid":"demo","dstuserid":"u1","msgbody":"aGk="})", false, 403, ""},
      {"body with white space", "{\"msgtype\":\"106\",\"dstclientid\":\"a\",\"srcclientid\":\"b\",\"dstuserid\":\"\",\"srcuserid\":\"s\",\"msgbody\":\"  aGk=\\n\"}", true, 106, "hi"},
      {"body of four =", R"({"msgtype":"202","guid":"g","msgbody":"===="})", false, 202, "===="},
      {"malformed body", R"({"msgtype":"202","guid":"g","msgbody":"QR=="})", false, 202, "QR=="},
      {"not json", "{this is not json}", false, 403, ""},
      {"type not a number", R"({"msgtype":"abc","guid":"g"})", false, 403, ""},
      {"101", R"({"msgtype":"101","guid":"g"})", true, 101, ""},
      {"101 without guid", R"({"msgtype":"101"})", false, 403, ""},
      {"301", R"({"msgtype":"301","guid":"g","appclientid":"demo","dstuserid":"u1"})", true, 301, ""},
      {"302 needs a body", R"({"msgtype":"302","guid":"g","appclientid":"demo","dstuserid":"u1"})", false, 403, ""},
      {"unknown type", R"({"msgtype":"777","guid":"g"})", true, 777, ""},
      {"deeper than 64", std::string(70, '[').insert(0, "{\"msgtype\":\"101\",\"guid\":\"g\",\"x\":") + std::string(70, ']') + "}", false, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a type or body left by the one before cannot satisfy the checks.
    RecvMsg m;
    EXPECT_EQ(p.parseMsg(c.text, &m), c.ok);
    EXPECT_EQ(m.msgType, c.type);
    EXPECT_EQ(m.body, c.body);
  }
  EXPECT_NE(logText().find("PARSE: "), std::string::npos);
  // Empty text must be refused without an output to write to.
  EXPECT_FALSE(p.parseMsg("", nullptr));
}

TEST_F(CodecTest, ParseFillsTheFieldsOfEachType) {
  MsgProcess p("demo", "u1");
  RecvMsg m;
  ASSERT_TRUE(p.parseMsg(R"({"msgtype":"107","guid":"g","appclientid":"c9","dstuserid":"u1","appuserid":"s4","msgid":"u42","msgbody":"eA=="})", &m));
  EXPECT_EQ(m.dstClientId, "c9");
  EXPECT_EQ(m.srcClientId, "c9") << "one appclientid fills both";
  EXPECT_EQ(m.srcUserId, "s4");
  EXPECT_EQ(m.msgId, "u42");
  EXPECT_EQ(m.body, "x");
  // Parsing a 109 also leaves its result in the MsgProcess itself, where sendResult() reads it;
  // the other checks look only at m.
  ASSERT_TRUE(p.parseMsg(R"({"msgtype":"109","result":"0","msgid":"demo17"})", &m));
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.msgId, "demo17");
  EXPECT_EQ(p.sendResult(), 0);
  // The result "ok" is not a number, so the whole document is refused, and the type becomes 403
  // although 109 was readable.
  EXPECT_FALSE(p.parseMsg(R"({"msgtype":"109","result":"ok","msgid":"demo17"})", &m));
  EXPECT_EQ(m.msgType, 403);
  EXPECT_EQ(p.sendResult(), 0) << "a failed parse leaves the send result";
}

TEST_F(CodecTest, ClientGuidIsTheDigestWordsInHexWithoutLeadingZeros) {
  // The words of OpenSSL's digest, printed as the guid's rule says, for ids until one has a word
  // whose first two hex digits are zero.
  auto expected = [](const std::string& text) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    // The 20 digest bytes are taken as five words, high byte first. Since %x drops leading zeros,
    // a word 0x00ab12cd adds "ab12cd", six digits instead of eight, and the guid can be shorter
    // than 40.
    std::string s;
    for (int w = 0; w < 5; ++w) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x", (d[4 * w] << 24) | (d[4 * w + 1] << 16) | (d[4 * w + 2] << 8) | d[4 * w + 3]);
      s += buf;
    }
    return s;
  };
  bool sawShort = false;
  for (int i = 0; i < 3000 && !sawShort; ++i) {
    const std::string client = "c" + std::to_string(i);
    const std::string guid = MsgProcess::makeGuid("dev", client, "user");
    // The digest is taken over device, client and user joined without a separator.
    ASSERT_EQ(guid, expected("dev" + client + "user"));
    // Two digits short of 40 can come from one word with two leading zeros or from two words with
    // one each. The ids are fixed, so each run tries the same guids and stops at the same one.
    sawShort = guid.size() <= 38;
  }
  EXPECT_TRUE(sawShort);
  MsgProcess p("demo", "u1");
  // Ties the instance to the static rule: its guid must come from its own device id and the two
  // ids given to the constructor.
  EXPECT_EQ(p.clientGuid(), expected(p.deviceId() + "demo" + "u1"));
  EXPECT_EQ(p.deviceId().size(), 36u);
}
