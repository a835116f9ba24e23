// OvProtocol without a server: the texts it writes byte for byte, the envelope, the strategy
// replies and documents, and the state they leave.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sysinfo/DeviceIdentity.h"
#include "tests/harness/log_root_test.h"
#include "upload/JsonForm.h"
#include "upload/OvProtocol.h"

using ZEL::ActionRow;
using ZEL::OvProtocol;
using ZEL::UploadHeader;

namespace {

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, outside the BMP
const std::string kZhong = "\xE4\xB8\xAD";     // U+4E2D
const std::string kEacute = "\xC3\xA9";        // U+00E9

// gtest builds a new fixture for each test, so p starts with its defaults and no strategy; what a
// test sees in p comes from its own calls. The log checks (logHas, logHasPrefix, logCount) come
// from the base class.
class Protocol : public ovltest::LogRootTest {
 protected:
  // Apart from name and type these values are fixed, and expectedHeader spells the same ones out.
  // Change one in both places, or the exact comparisons fail.
  std::string header(const std::string& name, std::int32_t type = 5) {
    return p.buildHeader(UploadHeader{type, name, "1.0", "1700000000", "dev-1"});
  }
  // The header text buildHeader writes for these values (already escaped).
  std::string expectedHeader(const std::string& name, const std::string& type = "5") {
    // The number msg_type is written in quotes like the texts. The hardware id is asked for at run
    // time, so the expected text fits whichever machine runs the test. The text ends in "\n}\n",
    // and the action tests cut exactly those three characters off to append a member.
    return "{\n"
           "    \"msg_type\": \"" + type + "\",\n"
           "    \"app_name\": \"" + name + "\",\n"
           "    \"app_version\": \"1.0\",\n"
           "    \"device_id\": \"dev-1\",\n"
           "    \"ov_devid\": \"" + getHardwareId() + "\",\n"
           "    \"timestamp\": \"1700000000\"\n"
           "}\n";
  }
  // Takes the elements of the array without its brackets. A failing ASSERT in a helper leaves only
  // the helper, so the calling test would go on without the applications.
  void apps(const std::string& products) {
    ASSERT_TRUE(p.parseAppStrategy("{\"msg_type\": 100, \"products\": [" + products + "]}"));
  }
  // EXPECT is used because ASSERT needs a function returning void. After a failure the caller gets
  // whatever plain holds, and its own comparison shows the difference.
  std::string decrypt(const std::string& hex, const std::string& key) {
    std::string plain;
    EXPECT_TRUE(p.decryptMsg(hex, plain, key));
    return plain;
  }

  OvProtocol p;
};

}  // namespace

TEST_F(Protocol, HeaderIsTheWideFormByteForByte) {
  EXPECT_EQ(header("A"), expectedHeader("A"));
  // buildHeader also keeps its result, which lastMessage gives back unchanged.
  EXPECT_EQ(p.lastMessage(), expectedHeader("A"));
}

TEST_F(Protocol, WideWriterEscapesAboveLatin1AndSplitsCharactersOutsideTheBmp) {
  struct Case {
    std::string name, written;
  } cases[] = {
      {"M" + kZhong, "M\\u4E2D"},
      {"caf" + kEacute, "caf" + kEacute},  // U+00E9 stays as its two UTF-8 bytes
      {"M" + kGrin, "M\\uD83D\\uDE00"},
      {"a/b\"c\\d\te\x01", "a\\/b\\\"c\\\\d\\te\\u0001"},
      {"bad\xFF\xC3name", "badname"},  // invalid sequences are skipped
  };
  for (const auto& c : cases) EXPECT_EQ(header(c.name), expectedHeader(c.written)) << c.written;
}

// The same characters that the wide writer turns into escapes stay raw bytes here, so the two
// writers cannot be swapped without changing the text sent.
TEST_F(Protocol, NarrowWriterPassesUtf8Through) {
  ZEL::json::ptree t;
  t.push_back({"app_name", ZEL::json::ptree("M" + kZhong + kGrin)});
  EXPECT_EQ(ZEL::json::writeNarrow(t), "{\n    \"app_name\": \"M" + kZhong + kGrin + "\"\n}\n");
}

TEST_F(Protocol, ActionBatchAppendsTheActionsToTheHeader) {
  p.clearActions();
  p.addAction(ActionRow{"open", 2, "x=1", "0042"});
  p.addAction(ActionRow{"emoji", 1, kGrin, "1700000001"});
  // buildActions takes the header as text and reads it back before it adds the member. The escaped
  // name must therefore come out escaped again, as the same surrogate pair.
  const std::string batch = p.buildActions(header("M" + kGrin));
  std::string expected = expectedHeader("M\\uD83D\\uDE00");
  // Replaces the final "\n}\n" so that the new member follows the closing quote of the timestamp.
  // The action timestamp "0042" is expected as "42": it goes through a number, which loses leading
  // zeros, and is then written in quotes like the count.
  expected.replace(expected.size() - 3, 3,
                   ",\n"
                   "    \"actions\": [\n"
                   "        {\n"
                   "            \"key\": \"open\",\n"
                   "            \"count\": \"2\",\n"
                   "            \"data\": \"x=1\",\n"
                   "            \"timestamp\": \"42\"\n"
                   "        },\n"
                   "        {\n"
                   "            \"key\": \"emoji\",\n"
                   "            \"count\": \"1\",\n"
                   "            \"data\": \"\\uD83D\\uDE00\",\n"
                   "            \"timestamp\": \"1700000001\"\n"
                   "        }\n"
                   "    ]\n"
                   "}\n");
  EXPECT_EQ(batch, expected);
  // Read back the narrow way (as the server does) the characters are whole again.
  ZEL::json::ptree t;
  std::string error;
  // ASSERT, because the lookups below would throw on a tree that was not read.
  ASSERT_TRUE(ZEL::json::readNarrow(batch, t, error)) << error;
  EXPECT_EQ(t.get<std::string>("app_name"), "M" + kGrin);
  // back() is the second action, so this also shows that the order of the addAction calls is kept.
  EXPECT_EQ(t.get_child("actions").back().second.get<std::string>("data"), kGrin);
}

TEST_F(Protocol, ActionBatchWithoutActionsWritesAnEmptyMember) {
  p.clearActions();
  // Adding a row and clearing again shows that clearActions really drops what was queued, not just
  // that a new object has none.
  p.addAction(ActionRow{"dropped", 1, "", "1"});
  p.clearActions();
  std::string expected = expectedHeader("A");
  // With no elements the member is written as an empty string, not as [], so a reader has to
  // accept "" for an empty list.
  expected.replace(expected.size() - 3, 3, ",\n    \"actions\": \"\"\n}\n");
  EXPECT_EQ(p.buildActions(header("A")), expected);
}

TEST_F(Protocol, ActionBatchOfAnUnreadableHeaderIsEmpty) {
  EXPECT_EQ(p.buildActions("not json"), "");
  EXPECT_TRUE(logHasPrefix(4, "Build Actions Error:"));
}

// The upload pass writes its texts without trees: every string the same bytes as the tree writer
// gives, for each kind of character and for random bytes, valid UTF-8 or not.
TEST_F(Protocol, StringsWrittenWithoutATreeAreTheTreeWritersBytes) {
  std::vector<std::string> texts = {
      "", "plain text", "\"\\/\b\f\n\r\t", std::string("\0\x01\x1F\x20\x7F", 5), kEacute, kZhong, kGrin,
      "\xC2\x80\xC3\xBF\xC4\x80",  // U+0080, U+00FF, U+0100: the edge of what passes raw
      "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",  // U+FFFF and U+10FFFF
      "\xC3", "\xFF", "a\xE4\xB8", "\xF0\x9F\x98z",  // cut short or invalid
      "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\x80\xBF",  // surrogate, overlong, too high, stray
  };
  std::mt19937 rng(20261231);
  // Bytes drawn mostly from the classes that matter: ASCII, escapes, lead and trailing bytes.
  const std::string pool = std::string("aZ09 \"\\/\b\n\x01\x7F", 13) + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF\xC0\xED";
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), length(0, 24);
  for (int i = 0; i < 3000; ++i) {
    std::string t(length(rng), ' ');
    for (char& c : t) c = pool[pick(rng)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    ZEL::json::wptree tree;
    tree.push_back({L"v", ZEL::json::wptree(ZEL::json::toUnits(t))});
    std::string written;
    ZEL::json::appendWideString(written, t);
    ASSERT_EQ("{\n    \"v\": " + written + "\n}\n", ZEL::json::writeWide(tree)) << ::testing::PrintToString(t);
  }
}

// The batch message the pass builds in one go is the one buildActions writes from the header text
// and the pending actions, whatever the rows hold; and it leaves the pending actions alone.
TEST_F(Protocol, TheBatchBuiltInOneGoIsWhatBuildActionsWrites) {
  const std::vector<ZEL::StoredAction> rows = {
      {1, "open", 2, "x=1", "0042"},
      {2, "emoji" + kGrin, -7, "a\"b\\c/d\ne\x01", "1700000001"},
      {3, "", 0, "", ""},
      {4, kZhong, 1, kZhong + kEacute, "-0"},
      {5, "bad\xFFkey", 1, "bad\xC3", "soon"},
      {6, "k", 2147483647, "d", "9223372036854775807"},
      {7, "k", 1, "d", "99999999999999999999"},  // no 64-bit number: as stored
      {8, "k", 1, "d", "+5"},
      {9, "k", 1, "d", " 5"},
      {10, "k", 1, "d", "-12"},
  };
  std::vector<ZEL::StoredAction> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({i, "MainWindow.Toolbar.Export", 1, "pages=" + std::to_string(i), "1700000000"});
  const std::vector<std::vector<ZEL::StoredAction>> batches = {{}, {rows[0]}, rows, forty};
  for (const std::string& name : {std::string("M"), "M" + kGrin, std::string("a/b\"c")}) {
    const UploadHeader h{5, name, "1.0" + kEacute, "1700000000", "dev-1"};
    for (const auto& batch : batches) {
      p.clearActions();
      for (const auto& r : batch) p.addAction(ActionRow{r.key, r.count, r.data, r.timestamp});
      const std::string expected = p.buildActions(p.buildHeader(h));
      EXPECT_EQ(p.buildActionMessage(h, batch), expected) << name << ", " << batch.size() << " rows";
      EXPECT_EQ(p.lastMessage(), expected);
      EXPECT_EQ(p.buildActions(p.buildHeader(h)), expected) << "the pending actions are as they were";
    }
  }
}

TEST_F(Protocol, WrapEnciphersWithTheKeyOfTheNumericId) {
  // Ids and start flags are accepted both bare and in quotes: 12 and "13", 1 and "true".
  apps(R"({"id": 12, "name": "M", "start": 1}, {"id": "13", "name": "N", "start": "true"})");
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": "101", "keys": [{"id": 13, "value": "0123456789abcdef"}]})"));
  // wrap goes from the app_name in the message to the id, and from the id to the key. M has an id
  // but no key, so it is enciphered with the empty key; N has both.
  for (const auto& [name, id, key] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"M", "12", ""}, {"N", "13", "0123456789abcdef"}}) {
    const std::string message = header(name);
    const std::string envelope = p.wrap(message);
    std::string hex;
    // Enciphering the same message with the same key again must give the same hex, otherwise the
    // envelope could not be compared byte for byte.
    ASSERT_TRUE(p.encryptMsg(message, hex, key));
    EXPECT_EQ(envelope, "{\n    \"data_version\": \"2.0\",\n    \"app_id\": \"" + id + "\",\n    \"data\": \"" + hex +
                            "\"\n}\n");
    EXPECT_EQ(decrypt(hex, key), message);  // the trailing newline travels too
    EXPECT_EQ(p.lastEnvelope(), envelope);
  }
}

// Without an id there is no envelope to address, so the message goes out bare, and an error line
// is logged.
TEST_F(Protocol, WrapOfAnApplicationWithoutNumericIdIsTheMessageItself) {
  const std::string message = header("Unknown");
  EXPECT_EQ(p.wrap(message), message);
  EXPECT_TRUE(logHas(4, "Wrap Error, App-Id not found."));
}

TEST_F(Protocol, WrapThatCannotEncipherGivesNothingToPost) {
  apps(R"({"id": 12, "name": "M", "start": 1})");
  // The key has 17 characters, one more than the 16 used successfully above, and the cipher
  // refuses it. parseKeyStrategy still accepts it, so the failure shows only in wrap.
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 12, "value": "0123456789abcdefX"}]})"));
  // The result is empty and not the plain message: an application that has a key must not have its
  // text sent readable because enciphering failed.
  EXPECT_EQ(p.wrap(header("M")), "");
  EXPECT_TRUE(logHas(4, "Encrypt Msg Failed."));
}

// Told the application's name, wrap gives what it gives reading the name from the message: the same
// envelope under the same id and key, the message bare, or nothing.
TEST_F(Protocol, WrapToldTheNameIsWrapReadingIt) {
  apps(R"({"id": 12, "name": "M", "start": 1}, {"id": 13, "name": "N", "start": 1}, {"id": 14, "name": "Mx", "start": 1},)"
       R"( {"id": 15, "name": "B", "start": 1}, {"id": 16, "name": ")" + kZhong + R"(", "start": 1})");
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 13, "value": "0123456789abcdef"},)"
                                 R"( {"id": 15, "value": "0123456789abcdefX"}, {"id": 16, "value": "zhong"}]})"));
  struct Case {
    std::string name;
    const char* outcome;
  } cases[] = {
      {"M", "envelope"},  // the default key
      {"N", "envelope"},
      {kZhong, "envelope"},
      {"M\xFFx", "envelope"},  // the message carries "Mx", and so is found under 14
      {"Unknown", "bare"},
      {"B", "nothing"},  // a key that cannot encipher
  };
  for (const Case& c : cases) {
    const std::string message = p.buildActionMessage({5, c.name, "1.0", "1700000000", "dev"}, {{1, "k", 1, "d", "1"}});
    const std::string read = p.wrap(message);
    EXPECT_EQ(p.wrap(message, c.name), read) << c.outcome;
    if (std::string(c.outcome) == "bare") {
      EXPECT_EQ(read, message);
    } else if (std::string(c.outcome) == "nothing") {
      EXPECT_EQ(read, "");
    } else {
      EXPECT_EQ(read.rfind("{\n    \"data_version\": \"2.0\",\n    \"app_id\": \"1", 0), 0u) << read;
    }
  }
  ZEL::json::ptree envelope;
  std::string error;
  ASSERT_TRUE(ZEL::json::readNarrow(p.wrap(p.buildHeader({5, "M\xFFx", "1", "1", "d"}), "M\xFFx"), envelope, error));
  EXPECT_EQ(envelope.get<std::string>("app_id"), "14");
}

TEST_F(Protocol, WrapOfNoMessageGivesNothing) {
  EXPECT_EQ(p.wrap("{ broken"), "");
  EXPECT_TRUE(logHasPrefix(4, "Wrap Error: "));
  EXPECT_EQ(p.wrap(R"({"msg_type": "5"})"), "");  // no app_name
}

// Type 101 alone has a slash before the question mark.
TEST_F(Protocol, StrategyRequestQueries) {
  EXPECT_EQ(OvProtocol::strategyQuery(102), "?type=102");
  EXPECT_EQ(OvProtocol::strategyQuery(103), "?type=103");
  EXPECT_EQ(OvProtocol::strategyQuery(100), "?type=100");
  EXPECT_EQ(OvProtocol::strategyQuery(101), "/?type=101");
}

// The message is handed out even when the result is false, but only if both members are there;
// otherwise out keeps what the caller had in it. Just the exact text "true" counts: "True" gives
// false without being a parse error.
TEST_F(Protocol, GetReply) {
  struct Case {
    const char* reply;
    bool result;
    const char* message;  // out afterwards
    const char* logged;   // a level-4 line starting so, or null
  } cases[] = {
      {R"({"result": true, "message": "ABCD"})", true, "ABCD", nullptr},
      {R"({"result": "true", "message": "ABCD"})", true, "ABCD", nullptr},
      {R"({"result": "True", "message": "ABCD"})", false, "ABCD", nullptr},
      {R"({"result": "false", "message": "EF"})", false, "EF", nullptr},
      {R"({"result": "true"})", false, "untouched", "Parse GET Error: "},
      {R"({"message": "ABCD"})", false, "untouched", "Parse GET Error: "},
      {"not json", false, "untouched", "Parse GET Error: "},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(p.parseGetReply(out, c.reply), c.result) << c.reply;
    EXPECT_EQ(out, c.message) << c.reply;
    // A null logged skips the check; it does not assert that nothing was written.
    if (c.logged) {
      EXPECT_TRUE(logHasPrefix(4, c.logged)) << c.reply;
    }
  }
}

TEST_F(Protocol, MsgType) {
  EXPECT_EQ(p.getMsgType(R"({"msg_type": 5})"), 5);
  EXPECT_EQ(p.getMsgType(R"({"msg_type": "103"})"), 103);
  // Has to stand before the loop, which writes such lines.
  EXPECT_FALSE(logHasPrefix(4, "Get msg type error: "));
  // Four ways to fail: no JSON, a value that is no number, no msg_type member, and 99999999999,
  // which is above the 32-bit maximum of 2147483647.
  for (const char* doc : {"abc", R"({"msg_type": "x"})", R"({"type": 5})", R"({"msg_type": 99999999999})"}) {
    EXPECT_EQ(p.getMsgType(doc), ZEL::kMsgUnreadable) << doc;
  }
  // Only "abc" fails in the JSON parser. The other three are valid JSON with an unusable msg_type
  // and log a different text, hence a count of one.
  EXPECT_EQ(logCount(4, "Get msg type error: <unspecified file>(1): expected value"), 1) << log();
}

TEST_F(Protocol, TimeStrategy) {
  EXPECT_FALSE(p.timeReceived());
  EXPECT_FALSE(p.parseTimeStrategy(R"({"msg_type": 102, "server_time": 5})"));  // another type: no line
  EXPECT_FALSE(logHasPrefix(4, "Parse Time Error:"));
  EXPECT_FALSE(p.parseTimeStrategy(R"({"msg_type": 103, "server_time": "soon"})"));
  EXPECT_TRUE(logHasPrefix(4, "Parse Time Error: "));
  EXPECT_FALSE(p.timeReceived());
  // 4102444800 does not fit a signed 32-bit integer, so this also guards the width of serverTime.
  EXPECT_TRUE(p.parseTimeStrategy(R"({"msg_type": "103", "server_time": "4102444800"})"));
  EXPECT_EQ(p.serverTime(), 4102444800LL);
  EXPECT_TRUE(p.timeReceived());
}

TEST_F(Protocol, PostStrategy) {
  // The defaults before any strategy: posting is on, with a period of 60.
  EXPECT_TRUE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 60);
  EXPECT_TRUE(p.parsePostStrategy(R"({"msg_type": 102, "start": false, "period": 300})"));
  EXPECT_FALSE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 300);
  EXPECT_TRUE(p.parsePostStrategy(R"({"msg_type": "102", "start": "1", "period": "120"})"));
  EXPECT_TRUE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 120);
  // A start already read stays set when the period does not read.
  EXPECT_FALSE(p.parsePostStrategy(R"({"msg_type": 102, "start": 0, "period": "often"})"));
  EXPECT_TRUE(logHasPrefix(4, "Parse Post Error: "));
  EXPECT_FALSE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 120);
  // 2 is no boolean. start is read first, so its failure also keeps the valid period 5 from being
  // stored.
  EXPECT_FALSE(p.parsePostStrategy(R"({"msg_type": 102, "start": 2, "period": 5})"));
  EXPECT_EQ(p.postPeriod(), 120);
}

// One strategy feeds two stores. The list is replaced as a whole, while the ids by name are
// merged: M moves from 12 to 14 and N keeps 13 although it has left the list. Clearing the list
// leaves the ids alone.
TEST_F(Protocol, AppStrategyKeepsIdsOfNamesItOmits) {
  apps(R"({"id": 12, "name": "M", "start": 1}, {"id": 13, "name": "N", "start": 0})");
  apps(R"({"id": 14, "name": "M", "start": true})");
  EXPECT_EQ(p.appIdOf("M"), 14);
  EXPECT_EQ(p.appIdOf("N"), 13);
  const auto list = p.appList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].appId, 14);
  EXPECT_EQ(list[0].appName, "M");
  EXPECT_TRUE(list[0].start);
  p.clearAppList();
  EXPECT_TRUE(p.appList().empty());
  EXPECT_FALSE(p.appIdsEmpty());
}

TEST_F(Protocol, AppStrategyErrors) {
  EXPECT_FALSE(p.parseAppStrategy(R"({"msg_type": 100})"));
  EXPECT_TRUE(logHasPrefix(4, "Parse products Error: "));
  // The elements before the one that does not read are kept.
  EXPECT_FALSE(p.parseAppStrategy(
      R"({"msg_type": 100, "products": [{"id": 1, "name": "A", "start": 1}, {"id": "x", "name": "B", "start": 1}]})"));
  EXPECT_TRUE(logHasPrefix(4, "Parse App-Id Error: "));
  ASSERT_EQ(p.appList().size(), 1u);
  EXPECT_EQ(p.appIdOf("A"), 1);
  EXPECT_FALSE(p.appIdOf("B"));
  // An empty array is a valid strategy that empties the list, unlike a missing products member,
  // which is an error.
  EXPECT_TRUE(p.parseAppStrategy(R"({"msg_type": 100, "products": []})"));
  EXPECT_TRUE(p.appList().empty());
  EXPECT_FALSE(p.parseAppStrategy(R"({"msg_type": 101, "products": []})"));
}

// Unlike the applications, keys are never merged or taken in part: key 1 vanishes because the
// second strategy omits it, and key 4 is not kept because the element after it fails.
TEST_F(Protocol, KeyStrategyReplacesEveryKeyOrNone) {
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 1, "value": "one"}, {"id": 2, "value": "two"}]})"));
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 2, "value": "TWO"}, {"id": 3, "value": "three"}]})"));
  EXPECT_FALSE(p.keyOf(1));
  EXPECT_EQ(p.keyOf(2), "TWO");
  EXPECT_EQ(p.keyOf(3), "three");
  // A strategy that fails part way changes nothing.
  EXPECT_FALSE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 4, "value": "four"}, {"id": "x", "value": "?"}]})"));
  EXPECT_TRUE(logHasPrefix(4, "Parse Key Error: "));
  EXPECT_FALSE(p.keyOf(4));
  EXPECT_EQ(p.keyOf(2), "TWO");
  EXPECT_EQ(p.keyOf(3), "three");
  EXPECT_FALSE(p.parseKeyStrategy(R"({"msg_type": 101})"));
  EXPECT_EQ(p.keyOf(3), "three");
  // An empty string reads like an empty array, so it succeeds and removes all keys; the missing
  // member above is an error and removes none.
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": ""})"));
  EXPECT_TRUE(p.keysEmpty());
}

TEST_F(Protocol, DeeplyNestedDocumentsAreRefused) {
  // The brackets balance, so the text is well-formed and only its depth is unusual. That both
  // calls return at all matters too: a parser recursing without a limit would use stack for each
  // of the 10000 levels.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(p.getMsgType(deep), ZEL::kMsgUnreadable);
  std::string out;
  EXPECT_FALSE(p.parseGetReply(out, "{\"result\": " + deep + "}"));
}

// Each hold adds to a count and each release takes one off; the object goes with the last release.
TEST_F(Protocol, SharedInstanceLivesWhileItIsHeld) {
  OvProtocol* a = OvProtocol::holdInstance();
  OvProtocol* b = OvProtocol::holdInstance();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(a->parsePostStrategy(R"({"msg_type": 102, "start": 0, "period": 30})"));
  OvProtocol::releaseInstance();
  // This hold counts as well. Two holds, one release and this one leave two, which the two
  // releases below bring to zero.
  EXPECT_EQ(OvProtocol::holdInstance()->postPeriod(), 30);  // still the same object
  OvProtocol::releaseInstance();
  OvProtocol::releaseInstance();
  OvProtocol* c = OvProtocol::holdInstance();
  // The state is compared, not the address, since a new object may be placed where the old one
  // was.
  EXPECT_EQ(c->postPeriod(), 60);  // a new object
  OvProtocol::releaseInstance();
}
