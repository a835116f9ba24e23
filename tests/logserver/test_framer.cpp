/*
 * Feeds byte streams to MessageFramer in chosen read sizes and checks which pieces come out, in
 * what order, and how many bytes stay held. The rows of kCases are run by one loop that gives each
 * row its own framer, so no state passes from row to row. The tests after it cover finish() on a
 * held object, an object far over the default bound, and nestedDeeperThan() by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logserver/MessageFramer.h"

namespace {

using ZEL::MessageFramer;
using Kind = MessageFramer::Kind;

// One expected piece. For TooDeep, as for Overflow, the text here is not compared: the test only
// requires that the framer's own text is empty.
struct Want {
  Kind kind;
  std::string text;  // for Overflow: unused
};

// Rows are filled by position, so the order of the members matters. A row may stop early and take
// the defaults, but one that sets bound must also write pendingAfter, hence the "0, 12" endings.
struct FramerCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<Want> want;       // after all reads
  std::size_t pendingAfter = 0;  // bytes still held after the last read
  std::size_t bound = MessageFramer::kMaxPending;
};

// These strings must stay above kCases: objects in one source file are initialized in order of
// definition, and the table copies and cuts them while it is built. A cut at 10 gives {"msg_type,
// which ends inside the first key.
const std::string kA = R"({"msg_type":17,"appid":"a"})";
// Only 7 bytes long, so it still fits in the rows that set the bound to 12; kA has 27.
const std::string kSmall = R"({"b":1})";
const std::string kB = R"({"msg_type":11,"appid":"b","log_type":3})";

// Joins two parts with a real zero byte. It is added as a std::string of length 1 because a zero
// inside a plain literal would end the text there.
std::string nul(const std::string& a, const std::string& b) { return a + std::string(1, '\0') + b; }

// With bound 12, {"a":"1234"} is exactly 12 bytes and passes, while {"a":"12345"} is 13 and
// overflows. The held counts are sums: {"msg_type": is 12 bytes, and {"a": with {"b": is 5 + 5 =
// 10. A read that starts with a brace while an object is held can go two ways: {"b":1}} is joined
// to {"a": because its last brace closes the held object, but a whole kA after an unclosed object
// is a new message and the held bytes come out as Rejected.
const FramerCase kCases[] = {
    {"one message per read", {kA}, {{Kind::Message, kA}}},
    {"two messages in one read", {kA + kB}, {{Kind::Message, kA}, {Kind::Message, kB}}},
    {"white space and line ends between", {"\r\n " + kA + "\n\t" + kB + "\n"},
     {{Kind::Message, kA}, {Kind::Message, kB}}},
    {"split over reads", {kA.substr(0, 5), kA.substr(5, 9), kA.substr(14)}, {{Kind::Message, kA}}},
    {"one byte per read",
     [] {
       std::vector<std::string> r;
       for (char c : kB) r.emplace_back(1, c);
       return r;
     }(),
     {{Kind::Message, kB}}},
    {"the end of one and the start of the next", {kA + kB.substr(0, 10), kB.substr(10)},
     {{Kind::Message, kA}, {Kind::Message, kB}}},
    {"unfinished object is held", {kA + "{\"msg_type\":"}, {{Kind::Message, kA}}, 12},
    {"braces inside strings", {R"({"appid":"}{}}","x":"{"})"}, {{Kind::Message, R"({"appid":"}{}}","x":"{"})"}}},
    {"escaped quotes", {R"({"appid":"a\"}\"{","b":1})"}, {{Kind::Message, R"({"appid":"a\"}\"{","b":1})"}}},
    {"escaped backslash before the closing quote", {R"({"appid":"a\\"})"}, {{Kind::Message, R"({"appid":"a\\"})"}}},
    {"escape split over reads", {R"({"a":"x\)", R"("}"})"}, {{Kind::Message, R"({"a":"x\"}"})"}}},
    {"nested objects", {R"({"a":{"b":{"c":"}"}},"d":[{}]})"}, {{Kind::Message, R"({"a":{"b":{"c":"}"}},"d":[{}]})"}}},
    {"garbage between", {kA + " junk! " + kB}, {{Kind::Message, kA}, {Kind::Rejected, "junk!"}, {Kind::Message, kB}}},
    {"garbage alone", {"hello world"}, {{Kind::Rejected, "hello world"}}},
    {"stray closing brace", {"}" + kA}, {{Kind::Rejected, "}"}, {Kind::Message, kA}}},
    {"garbage is not carried over", {"abc", "def" + kA}, {{Kind::Rejected, "abc"}, {Kind::Rejected, "def"}, {Kind::Message, kA}}},
    {"NUL after a message is skipped", {nul(kA, "") + nul("", kB)}, {{Kind::Message, kA}, {Kind::Message, kB}}},
    {"NUL in the middle breaks that object only", {nul(kA.substr(0, 10), kA.substr(10)) + kB},
     {{Kind::Rejected, kA.substr(0, 10)}, {Kind::Rejected, kA.substr(10)}, {Kind::Message, kB}}},
    {"NUL inside a string", {nul("{\"a\":\"x", "\"}")},
     {{Kind::Rejected, "{\"a\":\"x"}, {Kind::Rejected, "\"}"}}},
    {"object at the bound passes", {R"({"a":"1234"})"}, {{Kind::Message, R"({"a":"1234"})"}}, 0, 12},
    {"object over the bound is dropped, the next one kept", {R"({"a":"12345"})" + kSmall},
     {{Kind::Overflow, ""}, {Kind::Message, kSmall}}, 0, 12},
    {"overflow across reads skips to the end of that object",
     {R"({"a":"12345678)", R"(90}{\"}")", "}" + kSmall}, {{Kind::Overflow, ""}, {Kind::Message, kSmall}}, 0, 12},
    {"a long garbage run is cut at the bound", {"xxxxxxxxxxxxxxxxxxxxxxxxx"},
     {{Kind::Rejected, "xxxxxxxxxxxx"}, {Kind::Rejected, "xxxxxxxxxxxx"}, {Kind::Rejected, "x"}}, 0, 12},
    {"empty object", {"{}"}, {{Kind::Message, "{}"}}},
    // A broken object costs only itself: a message at the start of a later read is read as one.
    {"unclosed object, then a message at the start of a read", {R"({"msg_type":17,"appid":"x")", kA, kB},
     {{Kind::Rejected, R"({"msg_type":17,"appid":"x")"}, {Kind::Message, kA}, {Kind::Message, kB}}},
    {"unclosed string", {R"({"appid":"abc)", kA}, {{Kind::Rejected, R"({"appid":"abc)"}, {Kind::Message, kA}}},
    {"stray opening brace", {"{", " " + kA + kB}, {{Kind::Rejected, "{"}, {Kind::Message, kA}, {Kind::Message, kB}}},
    {"trailing backslash", {R"({"appid":"x\)", kA}, {{Kind::Rejected, R"({"appid":"x\)"}, {Kind::Message, kA}}},
    {"after an unclosed oversized object", {R"({"a":"1234567890)", kSmall},
     {{Kind::Overflow, ""}, {Kind::Message, kSmall}}, 0, 12},
    {"a split message whose rest begins with a brace is joined", {R"({"a":)", R"({"b":1}})"},
     {{Kind::Message, R"({"a":{"b":1}})"}}},
    {"a read that does not begin a message goes on joining", {R"({"a":)", R"( 1, "b":{"c":2}})"},
     {{Kind::Message, R"({"a": 1, "b":{"c":2}})"}}},
    {"a new message that does not end in its read joins the held one", {R"({"a":)", R"({"b":)"}, {}, 10},
    // Nesting: 64 levels pass, 65 are dropped and the stream goes on after the object.
    {"64 levels", {"{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"},
     {{Kind::Message, "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"}}},
    {"65 levels", {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}" + kSmall},
     {{Kind::TooDeep, ""}, {Kind::Message, kSmall}}},
    {"20000 levels over many reads",
     [] {
       // The text has 5 + 40000 + 1 = 40006 bytes, so it arrives in 20 reads. One TooDeep piece is
       // expected for all of them, not one per read.
       std::string deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
       std::vector<std::string> r;
       for (std::size_t at = 0; at < deep.size(); at += 2047) r.push_back(deep.substr(at, 2047));
       r.push_back(kB);
       return r;
     }(),
     {{Kind::TooDeep, ""}, {Kind::Message, kB}}},
    {"brackets inside strings do not nest", {"{\"a\":\"" + std::string(100, '[') + "\"}"},
     {{Kind::Message, "{\"a\":\"" + std::string(100, '[') + "\"}"}}},
};

TEST(MessageFramer, TableOfStreams) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageFramer framer(c.bound);
    std::vector<MessageFramer::Piece> got;
    // Pieces from all reads collect in the same vector, so the order across reads is checked too.
    // finish() is not called here; an unfinished object shows up only in pending().
    for (const auto& r : c.reads) framer.feed(r.data(), r.size(), got);
    // ASSERT, not EXPECT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, c.want[i].kind);
      if (c.want[i].kind == Kind::Overflow) {
        // The dropped count must exceed the bound, since an object of exactly that size still
        // passes.
        EXPECT_GT(got[i].dropped, c.bound);
        EXPECT_TRUE(got[i].text.empty());
      } else if (c.want[i].kind == Kind::TooDeep) {
        EXPECT_TRUE(got[i].text.empty());
      } else {
        EXPECT_EQ(got[i].text, c.want[i].text);
      }
    }
    EXPECT_EQ(framer.pending(), c.pendingAfter);
  }
}

TEST(MessageFramer, FinishRejectsAnUnfinishedObjectAndResets) {
  MessageFramer framer;
  std::vector<MessageFramer::Piece> got;
  // The closing brace is the seventh byte but lies inside an open string, so the object is still
  // unfinished and feed() gives out nothing.
  framer.feed("{\"a\":\"}", 7, got);
  EXPECT_TRUE(got.empty());
  framer.finish(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Rejected);
  EXPECT_EQ(got[0].text, "{\"a\":\"}");
  EXPECT_EQ(framer.pending(), 0u);
  // After the reset the next object is found from its own start.
  got.clear();
  framer.feed(kA.data(), kA.size(), got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, kA);
}

TEST(MessageFramer, HundredKilobyteObjectIsDroppedWithOneOverflowAndTheStreamRecovers) {
  MessageFramer framer;
  // 10 + 102400 + 2 = 102412 bytes: 50 full reads of 2047 and a last one of 62, which is why the
  // length below goes through min.
  std::string big = "{\"appid\":\"" + std::string(100 * 1024, 'x') + "\"}";
  std::vector<MessageFramer::Piece> got;
  for (std::size_t at = 0; at < big.size(); at += 2047)
    framer.feed(big.data() + at, std::min<std::size_t>(2047, big.size() - at), got);
  EXPECT_LE(framer.pending(), MessageFramer::kMaxPending);
  framer.feed(kB.data(), kB.size(), got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Overflow);
  EXPECT_EQ(got[1].kind, Kind::Message);
  EXPECT_EQ(got[1].text, kB);
}

// The limit itself is allowed: three arrays pass at limit 3, four do not. In "]]]][[" the closers
// with nothing to close must not take the depth below zero, or the two openers after them would
// not count as 2 against limit 1.
TEST(NestedDeeperThan, CountsObjectsAndArraysOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"{}", 1, false},        {"{[]}", 1, true},          {"{\"[[\":1}", 1, false},
      {"[[[]]]", 3, false},    {"[[[[]]]]", 3, true},      {"]]]][[", 1, true},
      {"{\"a\\\"[\":[]}", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZEL::nestedDeeperThan(c.text.data(), c.text.size(), c.limit), c.deeper);
  }
}

}  // namespace
