/*
 * Checks how the JSON text of a client becomes a LogMessage record, what a refused text leaves in
 * the service log, and how the reply carrying an appid is written. Table rows are parsed into a
 * record prefilled with marker values, then compared member by member. The same rows, with further
 * odd ones, are also given to both readers, which have to agree on verdict, record and error text.
 * The log keeps growing within one test, so counts of failure lines are running totals or are set
 * against a count taken just before the call.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "logserver/LimitedLog.h"
#include "logserver/LogMessage.h"
#include "tests/logserver/logsrv_fixture.h"

namespace {

using ZEL::LogMessage;
using ZEL::parseLogMessage;

// A row of the parse table. Rows that fail give {} for want, which is not looked at.
struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  LogMessage want;            // compared only when ok
  // Null by default so that rows that succeed can leave it out. A failing row has to set it, since
  // the test passes it straight to find().
  const char* error = nullptr;  // part of the log line expected on failure
};

// Builds an expected record in which whatever is not passed keeps the marker "~" or -1. No text in
// the table carries these values, so a marker in the result means the parser left that member
// alone. The event row expects msg(11, "TQAA", 7): appname must still be "~" and actcount still
// -1, not empty or 0.
LogMessage msg(int type, std::string appid, int logType = -1, std::string appname = "~",
               std::string appversion = "~", std::string actname = "~", std::string actdata = "~",
               int actcount = -1) {
  // The values go in by position, so this order has to follow the members of LogMessage. Two
  // strings swapped here would still compile.
  return LogMessage{type, appid, logType, appname, appversion, actname, actdata, actcount};
}

// Every case starts from this record, so that untouched members are visible.
LogMessage seeded() { return msg(-1, "~"); }

// Uses EXPECT rather than ASSERT, so one run reports all the members that differ. A member added
// to LogMessage goes unchecked until it gets its own line here.
void expectSame(const LogMessage& got, const LogMessage& want) {
  EXPECT_EQ(got.msg_type, want.msg_type);
  EXPECT_EQ(got.appid, want.appid);
  EXPECT_EQ(got.log_type, want.log_type);
  EXPECT_EQ(got.appname, want.appname);
  EXPECT_EQ(got.appversion, want.appversion);
  EXPECT_EQ(got.actname, want.actname);
  EXPECT_EQ(got.actdata, want.actdata);
  EXPECT_EQ(got.actcount, want.actcount);
}

// Rows pair a text with either the record or a part of the failure line. Numbers are accepted
// plain or quoted, but a quoted one has to be a number to its end: "17x" fails. The out of range
// row uses 4294967313, which is 2^32 + 17: cut down to 32 bits it would pass as a heartbeat 17, so
// the row shows that the range is checked before narrowing.
const ParseCase kParseCases[] = {
    {"heartbeat as number", R"({"msg_type":17,"appid":"App1"})", true, msg(17, "App1")},
    {"heartbeat as string", R"({"msg_type":"17","appid":"App1"})", true, msg(17, "App1")},
    {"registration", R"({"msg_type":10,"appid":"","log_type":"3","appname":"M","appversion":""})",
     true, msg(10, "", 3, "M", "")},
    {"registration without appid", R"({"msg_type":10,"log_type":3,"appname":"M","appversion":""})",
     false, {}, "No such node (appid)"},
    {"registration without appversion", R"({"msg_type":10,"appid":"a","log_type":3,"appname":"M"})",
     false, {}, "No such node (appversion)"},
    {"event", R"({"msg_type":11,"appid":"TQAA","log_type":7})", true, msg(11, "TQAA", 7)},
    {"event 12 and 18 read log_type", R"({"msg_type":18,"appid":"x","log_type":"4"})", true,
     msg(18, "x", 4)},
    {"event without log_type", R"({"msg_type":12,"appid":"x"})", false, {}, "No such node (log_type)"},
    {"action", R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":"T3Blbg==","actdata":"eA=="})",
     true, msg(14, "TQAA", 0, "~", "~", "T3Blbg==", "eA==")},
    {"action count", R"({"msg_type":"15","appid":"a","log_type":0,"actcount":"42","actname":"TWE="})",
     true, msg(15, "a", 0, "~", "~", "TWE=", "~", 42)},
    {"action count without actcount", R"({"msg_type":15,"appid":"a","log_type":0,"actname":"TWE="})",
     false, {}, "No such node (actcount)"},
    {"negative count", R"({"msg_type":15,"appid":"a","log_type":0,"actcount":-2,"actname":""})", true,
     msg(15, "a", 0, "~", "~", "", "~", -2)},
    {"members not listed are ignored", R"({"appid":"a","extra":[1,2],"msg_type":17,"log_type":"no"})",
     true, msg(17, "a")},
    {"other types read nothing more", R"({"msg_type":99,"appid":"a","log_type":5})", true, msg(99, "a")},
    {"the reply type reads nothing more", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"TQAA\"\n}\n",
     true, msg(13, "TQAA")},
    {"escapes and UTF-8", R"({"msg_type":17,"appid":"a\"b\/c\u00e9\u4e2d"})", true,
     msg(17, "a\"b/c\xc3\xa9\xe4\xb8\xad")},
    {"white space after the value", "  {\"msg_type\":17,\"appid\":\"a\"} \r\n\t", true, msg(17, "a")},
    {"missing msg_type", R"({"appid":"a"})", false, {}, "No such node (msg_type)"},
    {"msg_type not a number", R"({"msg_type":"ten","appid":"a"})", false, {}, "conversion of data"},
    {"msg_type with trailing text", R"({"msg_type":"17x","appid":"a"})", false, {}, "conversion of data"},
    {"msg_type out of range", R"({"msg_type":4294967313,"appid":"a"})", false, {}, "conversion of data"},
    {"msg_type true", R"({"msg_type":true,"appid":"a"})", false, {}, "conversion of data"},
    {"msg_type an object", R"({"msg_type":{"v":17},"appid":"a"})", false, {}, "not a scalar (msg_type)"},
    {"appid an object", R"({"msg_type":17,"appid":{"x":"a"}})", false, {}, "not a scalar (appid)"},
    {"appid an array", R"({"msg_type":17,"appid":["a"]})", false, {}, "not a scalar (appid)"},
    {"malformed", R"({"msg_type":17,"appid":)", false, {}, "Parse Log Message Error: "},
    {"two messages in one text", R"({"msg_type":17,"appid":"a"}{"msg_type":17,"appid":"b"})", false, {},
     "garbage after data"},
    {"the start of another message after it", R"({"msg_type":17,"appid":"a"}{"msg_)", false, {},
     "garbage after data"},
    {"empty", "", false, {}, "Parse Log Message Error: "},
    {"not an object", "17", false, {}, "No such node (msg_type)"},
    {"plain garbage", "hello", false, {}, "Parse Log Message Error: "},
};

// Adds nothing to LogTest; it gives these tests a suite name of their own along with the log
// helpers.
class ParseLogMessage : public logsrvtest::LogTest {};

TEST_F(ParseLogMessage, TableOfMessages) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Earlier rows have already left their lines in the same log, so the count before the call is
    // the baseline for this row.
    std::size_t errorsBefore = logCount("Parse Log Message Error: ");
    LogMessage got = seeded();
    // A wrong verdict ends the whole table here, because the checks below depend on which branch
    // is right.
    ASSERT_EQ(parseLogMessage(c.text, got), c.ok);
    if (c.ok) {
      expectSame(got, c.want);
      // A text that parses must not write a failure line.
      EXPECT_EQ(logCount("Parse Log Message Error: "), errorsBefore);
    } else {
      EXPECT_EQ(logCount("Parse Log Message Error: "), errorsBefore + 1);
      std::string l = log();
      // rfind picks the newest failure line; a search from the front would find the line of the
      // first failing row again.
      std::string lastLine = l.substr(l.rfind("Parse Log Message Error: "));
      EXPECT_NE(lastLine.find(c.error), std::string::npos) << lastLine;
      // Compares the count of level 4 entries with the count of failure lines. They match only if
      // failures are logged at level 4, once per text, and nothing else in this test logs at that
      // level.
      EXPECT_EQ(errorCount(), errorsBefore + 1);
    }
  }
}

// Flat messages are read without the JSON tree; whatever that reader takes or hands on, the record
// and the verdict must be the tree reader's. Each text starts from the same seeded record.
TEST_F(ParseLogMessage, FlatMessagesGiveWhatTheTreeReaderGives) {
  // The table rows are reused for their texts alone; their expected results play no part in this
  // test.
  std::vector<std::string> texts;
  for (const auto& c : kParseCases) texts.push_back(c.text);
  // Texts near the border between the two readers: repeated members, unusual number forms,
  // escapes, stray commas and more members than a message needs. 2147483648 is one more than a
  // 32-bit int can hold. No verdict is written beside them, because the tree reader's answer is
  // the expected one.
  const char* more[] = {
      R"({"msg_type":14,"appid":"QmVuY2g","log_type":0,"actname":"TmFtZQ==","actdata":"ZGF0YQ=="})",
      R"( { "msg_type" : 14 , "appid" : "a" , "log_type" : 0 , "actname" : "" , "actdata" : "" } )",
      R"({"msg_type":14,"appid":"a","log_type":0,"actname":"x","actdata":"y","actdata":"z"})",  // twice
      R"({"msg_type":17,"msg_type":11,"appid":"a","log_type":1})",
      R"({"msg_type":017,"appid":"a"})",        // a leading zero is no JSON number
      R"({"msg_type":-0,"appid":"a"})",
      R"({"msg_type":"-17","appid":"a"})",
      R"({"msg_type":" 17","appid":"a"})",      // the tree reader's conversion skips the space
      R"({"msg_type":"+17","appid":"a"})",
      R"({"msg_type":1234567890,"appid":"a"})", // ten digits: in range, but left to the tree reader
      R"({"msg_type":2147483648,"appid":"a"})",
      R"({"msg_type":17.0,"appid":"a"})",
      R"({"msg_type":1e1,"appid":"a"})",
      R"({"msg_type":17,"appid":123})",
      R"({"msg_type":17,"appid":"aA"})",
      "{\"msg_type\":17,\"appid\":\"\xc3\xa9\"}",
      "{\"msg_type\":17,\"appid\":\"a\tb\"}",  // a raw control character
      R"({"msg_type":17,"appid":"a",})",
      R"({"msg_type":17,"appid":"a"} x)",
      R"({"msg_type":17 "appid":"a"})",
      R"({"msg_type":15,"appid":"a","log_type":0,"actcount":"7","actname":"TWE="})",
      R"({"msg_type":15,"appid":"a","log_type":0,"actcount":"7x","actname":"TWE="})",
      R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":"1.0"})",
      R"({"msg_type":10,"appid":"","log_type":3,"appname":"M"})",
      R"({"msg_type":12,"appid":"x","log_type":null})",
      // Escapes the flat reader must not take as plain text.
      R"({"msg_type":14,"appid":"a","log_type":0,"actname":"a\/b","actdata":"\u0054QAA"})",
      R"({"msg_type":17,"appid":"T\u0051AA"})",
      R"({"msg_type":10,"appid":"","log_type":3,"appname":"M\\N","appversion":"1\t2"})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"msg_type":17,"appid":"many"})",
  };
  for (const char* t : more) texts.push_back(t);
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // Two separate records with the same markers, so a member that one reader sets and the other
    // skips shows up as a difference.
    LogMessage fast = seeded(), full = seeded();
    std::string fastError, fullError;
    bool fastOk = ZEL::readLogMessage(t, fast, fastError);
    ASSERT_EQ(fastOk, ZEL::readLogMessageFully(t, full, fullError));
    // The records are compared on success only: what a refused text leaves in them is not part of
    // the agreement. The error text is compared either way.
    if (fastOk) expectSame(fast, full);
    EXPECT_EQ(fastError, fullError);
  }
}

TEST_F(ParseLogMessage, OneRecordReusedKeepsWhatALaterMessageDoesNotCarry) {
  // Default constructed rather than seeded, so the last check also covers the values a new record
  // starts with.
  LogMessage m;
  ASSERT_TRUE(parseLogMessage(R"({"msg_type":10,"appid":"a","log_type":3,"appname":"N","appversion":"1"})", m));
  ASSERT_TRUE(parseLogMessage(R"({"msg_type":17,"appid":"b"})", m));
  // The heartbeat replaced msg_type and appid. 3, "N" and "1" remain from the registration, and
  // the two empty strings and the 0 are the defaults that neither message touched. A caller that
  // reuses a record therefore sees older values in members the new type does not read.
  expectSame(m, LogMessage{17, "b", 3, "N", "1", "", "", 0});
}

struct ReplyCase {
  const char* appid;
  const char* text;
};

TEST(BuildAppIdReply, ExactTextAndEscapes) {
  const ReplyCase cases[] = {
      {"TQAA", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"TQAA\"\n}\n"},
      {"", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"\"\n}\n"},
      // A dot is part of the id, not a path inside the object.
      {"a.b", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"a.b\"\n}\n"},
      {"q\"s\\/\n\x01", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"q\\\"s\\\\\\/\\n\\u0001\"\n}\n"},
      // The narrow writer passes UTF-8 bytes through.
      {"\xc3\xa9", "{\n    \"msg_type\": \"13\",\n    \"appid\": \"\xc3\xa9\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appid);
    EXPECT_EQ(ZEL::buildAppIdReply(c.appid), c.text);
  }
}

// The reply carries its type as the string "13", so this passes only if the writer, the parser and
// kLogMsgAppId agree on that number.
TEST_F(ParseLogMessage, TheReplyParsesBackAsTheReplyType) {
  LogMessage m;
  ASSERT_TRUE(parseLogMessage(ZEL::buildAppIdReply("App12345"), m));
  EXPECT_EQ(m.msg_type, ZEL::kLogMsgAppId);
  EXPECT_EQ(m.appid, "App12345");
}

// The reader recurses once per level: a deep text is refused before it reaches the reader, with
// the parser's line, and does not take the stack.
TEST_F(ParseLogMessage, NestingDeeperThan64IsRefusedBeforeTheReader) {
  LogMessage m = seeded();
  // The object is one level and the arrays add 20000, so the text is well formed and depth is the
  // sole reason to refuse it.
  const std::string deep = "{\"msg_type\":17,\"appid\":\"a\",\"x\":" + std::string(20000, '[') +
                           std::string(20000, ']') + "}";
  EXPECT_FALSE(parseLogMessage(deep, m));
  EXPECT_EQ(logCount("Parse Log Message Error: <unspecified file>: nested deeper than 64 levels"), 1u);
  // Brackets that are never closed: the depth has to be counted from the opening ones, without
  // waiting for a matching end. The expected total is 2 because the first refusal is still in the
  // log.
  const std::string unclosed(40000, '[');
  EXPECT_FALSE(parseLogMessage(unclosed, m));
  EXPECT_EQ(logCount("Parse Log Message Error: <unspecified file>: nested deeper than 64 levels"), 2u);
  // One object and 62 arrays make 63 levels, which is inside the limit, and the unlisted member x
  // is ignored as usual.
  const std::string ok = "{\"msg_type\":17,\"appid\":\"a\",\"x\":" + std::string(62, '[') +
                         std::string(62, ']') + "}";
  EXPECT_TRUE(parseLogMessage(ok, m));
  EXPECT_EQ(m.appid, "a");
}

// The failure line shows the message's first bytes, escaped, and never more than 200 characters of
// it, however long or binary the message is.
TEST_F(ParseLogMessage, TheFailureLineShowsABoundedEscapedStartOfTheMessage) {
  // One byte 2 is shown as the four characters \x02, so 50 of them fill the 200 characters. The
  // limit counts characters after escaping, not bytes of the message.
  std::string escaped2;
  for (int i = 0; i < 50; ++i) escaped2 += "\\x02";
  // In the second row the quote stays as it is, while the backslash is doubled so that it can't be
  // mistaken for the start of an escape. The size in brackets is that of the raw message, 5000
  // bytes in both long rows.
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"short", "hello", "hello"},
      {"control and high bytes", "\x01\xff\"a\\", "\\x01\\xff\"a\\\\"},
      {"long", std::string(5000, 'z'), std::string(200, 'z') + "... (5000 bytes)"},
      {"long and binary", std::string(5000, '\x02'), escaped2 + "... (5000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMessage m = seeded();
    ASSERT_FALSE(parseLogMessage(c.text, m));
    const std::string l = log();
    const std::string line = l.substr(l.rfind("Parse Log Message Error: "));
    // Compares everything from the marker to the end of the log, so extra text after the shown
    // part, or a missing line end, fails as well.
    EXPECT_EQ(line.substr(line.find("; the message: ")), "; the message: " + c.shown + "\r\n");
  }
}

// Through a limited log, as the engine's queue parses what any client sends: a few lines at once,
// the rest counted in the summary.
TEST_F(ParseLogMessage, FailuresThroughALimitedLogAreBoundedAndCounted) {
  // Two lines are let through per hour. The long interval keeps a new one from starting while the
  // test runs, which would let more lines out and upset the counts.
  ZEL::LimitedLog errors("Parse Log Message Error", std::chrono::hours(1), 2);
  LogMessage m = seeded();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(parseLogMessage(R"({"msg_type": oops})", m, errors));
  EXPECT_EQ(logCount("Parse Log Message Error: "), 2u);
  // Has the summary written now instead of an hour later. Of 50 failures 2 were written, which
  // leaves the 48 it names.
  errors.flush();
  EXPECT_EQ(logCount("Parse Log Message Error: 48 more lines not written one by one."), 1u);
  // The summary starts with the same prefix as the failure lines, so it counts here too: 2 + 1 =
  // 3.
  EXPECT_EQ(logCount("Parse Log Message Error: "), 3u);
  EXPECT_TRUE(parseLogMessage(R"({"msg_type":17,"appid":"a"})", m, errors));
  EXPECT_EQ(logCount("Parse Log Message Error: "), 3u);
}

}  // namespace
