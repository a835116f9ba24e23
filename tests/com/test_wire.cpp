// The frame codec: round trips, and refusal of malformed, truncated and oversized frames.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/wire.h"

using namespace ovl::com::wire;

namespace {

Value i4(std::int32_t x) {
  Value v;
  v.vt = VT_I4;
  v.i4 = x;
  return v;
}
Value str(const std::u16string& s) {
  Value v;
  v.vt = VT_BSTR;
  v.str = s;
  return v;
}
// A null string also has VT_BSTR and an empty str, so nullString is the one field that marks it.
// sameValue compares that flag, which is how a codec that turned null into empty would be caught.
Value nullStr() {
  Value v;
  v.vt = VT_BSTR;
  v.nullString = true;
  return v;
}

// The order matters: later cases take CreateRequest as [0], InvokeRequest as [4] and ReleaseReply
// as [7], so a new sample belongs at the end.
std::vector<Message> samples() {
  std::vector<Message> out;
  Message m;
  m.type = MsgType::CreateRequest;
  m.callId = 7;
  m.clsid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  m.iid = {0xFFFFFFFF, 0, 1, {9, 9, 9, 9, 9, 9, 9, 9}};
  out.push_back(m);
  // Clears what the previous sample set. The round trip compares fields whatever the type, so a
  // leftover clsid on a type that does not carry one would come back as the default and fail.
  m = {};
  m.type = MsgType::CreateReply;
  m.hr = static_cast<std::int32_t>(0x80040154u);
  m.object = 42;
  out.push_back(m);
  m = {};
  m.type = MsgType::NamesRequest;
  m.object = 3;
  m.names = {u"initService", u"AppName", u""};
  out.push_back(m);
  m = {};
  m.type = MsgType::NamesReply;
  m.dispids = {1, -1, 0};
  out.push_back(m);
  m = {};
  m.type = MsgType::InvokeRequest;
  m.object = 1;
  m.dispid = 3;
  m.flags = 1;
  // The first string is four UTF-16 units, since U+1F600 needs a surrogate pair. The null In
  // string checks that null crosses as null, and the Out argument that a direction and a vt are
  // enough.
  m.args = {{ArgDir::In, i4(-5)}, {ArgDir::In, str(u"ä\u4e2d\U0001F600")}, {ArgDir::In, nullStr()},
            {ArgDir::Out, nullStr()}};
  m.args[3].value.vt = VT_BSTR;
  out.push_back(m);
  m = {};
  m.type = MsgType::InvokeReply;
  m.hr = 1;
  m.argErr = 2;
  m.result = str(u"r");
  // The explicit length 3 keeps the zero in the middle; built from the bare literal, the string
  // would end after "a".
  m.outs = {{2, i4(99)}, {3, str(std::u16string(u"a\0b", 3))}};
  out.push_back(m);
  m = {};
  m.type = MsgType::ReleaseRequest;
  m.object = 0xFFFFFFFFu;
  out.push_back(m);
  m = {};
  m.type = MsgType::ReleaseReply;
  m.hr = 0;
  out.push_back(m);
  return out;
}

bool sameValue(const Value& a, const Value& b) {
  return a.vt == b.vt && a.i4 == b.i4 && a.nullString == b.nullString && a.str == b.str;
}

// Builds the 16 header bytes by hand, so a case can hold values encodeFrame would not write: magic
// at 0, version at 4, type at 5, reserved bytes at 6 and 7, and the payload length at 12, low byte
// first. A len of 0x0102 becomes 02 01 00 00.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t len, std::uint8_t version = kVersion) {
  std::vector<std::uint8_t> h = {'O', 'V', 'L', 'C', version, type, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  return h;
}

}  // namespace

TEST(Wire, EveryMessageTypeSurvivesARoundTrip) {
  for (const Message& m : samples()) {
    auto bytes = encodeFrame(m);
    Message back;
    auto o = decodeFrame(bytes.data(), bytes.size(), back);
    // Fatal, because the comparisons below mean nothing unless a message was decoded.
    ASSERT_EQ(o.status, DecodeStatus::Ok) << static_cast<int>(m.type) << " " << o.error;
    EXPECT_EQ(o.consumed, bytes.size());
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.callId, m.callId);
    EXPECT_TRUE(back.clsid == m.clsid && back.iid == m.iid);
    EXPECT_EQ(back.hr, m.hr);
    EXPECT_EQ(back.object, m.object);
    EXPECT_EQ(back.names, m.names);
    EXPECT_EQ(back.dispids, m.dispids);
    EXPECT_EQ(back.argErr, m.argErr);
    EXPECT_TRUE(sameValue(back.result, m.result));
    ASSERT_EQ(back.args.size(), m.args.size());
    for (size_t i = 0; i < m.args.size(); ++i) {
      EXPECT_EQ(back.args[i].dir, m.args[i].dir);
      // Only In arguments must bring their value back; for an Out argument the vt checked below is
      // all that has to survive.
      if (m.args[i].dir == ArgDir::In) {
        EXPECT_TRUE(sameValue(back.args[i].value, m.args[i].value)) << i;
      }
      EXPECT_EQ(back.args[i].value.vt, m.args[i].value.vt);
    }
    ASSERT_EQ(back.outs.size(), m.outs.size());
    for (size_t i = 0; i < m.outs.size(); ++i) {
      EXPECT_EQ(back.outs[i].index, m.outs[i].index);
      EXPECT_TRUE(sameValue(back.outs[i].value, m.outs[i].value));
    }
  }
}

// The cut falls in turn inside the magic, the rest of the header and the payload, starting with no
// bytes at all. NeedMore must stay distinct from Error, or a reader of a stream would drop a
// connection over a frame that is still arriving.
TEST(Wire, EveryProperPrefixAsksForMore) {
  for (const Message& m : samples()) {
    auto bytes = encodeFrame(m);
    for (size_t n = 0; n < bytes.size(); ++n) {
      Message out;
      auto o = decodeFrame(bytes.data(), n, out);
      EXPECT_EQ(o.status, DecodeStatus::NeedMore) << "type " << static_cast<int>(m.type) << " prefix " << n;
    }
  }
}

TEST(Wire, TwoFramesInOneBufferAreTakenOneAtATime) {
  auto s = samples();
  auto a = encodeFrame(s[0]);
  auto b = encodeFrame(s[4]);
  std::vector<std::uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  Message m;
  auto o = decodeFrame(both.data(), both.size(), m);
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  // The consumed count must stop at the first frame's end, as it is the offset at which the second
  // decode starts.
  EXPECT_EQ(o.consumed, a.size());
  EXPECT_EQ(m.type, MsgType::CreateRequest);
  o = decodeFrame(both.data() + a.size(), both.size() - a.size(), m);
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  EXPECT_EQ(m.type, MsgType::InvokeRequest);
}

TEST(Wire, MalformedFramesAreRefusedWithAReason) {
  auto invoke = encodeFrame(samples()[4]);
  // Writes the payload's true size into the header, so the frame is complete and the decoder has
  // to judge the contents instead of answering NeedMore.
  auto withPayload = [](std::uint8_t type, std::vector<std::uint8_t> payload) {
    auto f = header(type, static_cast<std::uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  std::vector<std::uint8_t> badReserved = invoke;
  badReserved[6] = 1;
  std::vector<std::uint8_t> trailing = encodeFrame(samples()[7]);
  // The extra byte and the raised length go together. With the old length the byte would count as
  // the start of a next frame, and this one would decode.
  trailing.push_back(0);
  trailing[12] += 1;  // the length now covers one byte more than the payload holds
  // The first two entries are shorter than a header, so a wrong magic has to be refused before 16
  // bytes are in. The oversized ones bring no payload, so the limit must be checked before waiting
  // for it. In "string longer than payload" the length reads 65535 with two bytes left.
  const Case cases[] = {
      {"bad magic", {'X', 'V', 'L', 'C'}, "magic"},
      {"garbage text", {'G', 'E', 'T', ' ', '/'}, "magic"},
      {"future version", header(5, 0, 2), "version"},
      {"unknown type", header(9, 0), "type"},
      {"type zero", header(0, 0), "type"},
      {"reserved bytes", badReserved, "reserved"},
      {"oversized", header(5, static_cast<std::uint32_t>(kMaxPayload + 1)), "exceeds"},
      {"huge length", header(5, 0xFFFFFFFFu), "exceeds"},
      {"payload too short", withPayload(2, {0, 0, 0, 0}), "truncated"},
      {"bytes after payload", trailing, "after the payload"},
      {"string longer than payload", withPayload(3, {1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0, 0, 'a', 0}), "longer"},
      {"no names", withPayload(3, {1, 0, 0, 0, 0, 0}), "no names"},
      {"null name", withPayload(3, {1, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "null name"},
      {"too many names", withPayload(3, {1, 0, 0, 0, 200, 0}), "too many"},
      {"too many args", withPayload(5, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0xFF, 0xFF}), "too many"},
      {"bad direction", withPayload(5, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 7, 0, 0}), "direction"},
      {"unsupported vt", withPayload(5, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 9, 0}), "variant type"},
      {"out index beyond args", withPayload(6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 200, 0, 0, 0}), "range"},
  };
  for (const Case& c : cases) {
    Message m;
    auto o = decodeFrame(c.bytes.data(), c.bytes.size(), m);
    EXPECT_EQ(o.status, DecodeStatus::Error) << c.name;
    // Checking the reason keeps a case from passing because the frame was refused for some other
    // flaw.
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << c.name << ": " << o.error;
  }
}

TEST(Wire, ALowerLimitIsHonoured) {
  Message m;
  m.type = MsgType::InvokeRequest;
  m.args = {{ArgDir::In, str(std::u16string(100, u'x'))}};
  auto bytes = encodeFrame(m);
  Message out;
  // The hundred characters alone exceed 64 bytes. The same frame is then accepted at 1024, which
  // shows that the limit caused the refusal and not the contents.
  EXPECT_EQ(decodeFrame(bytes.data(), bytes.size(), out, 64).status, DecodeStatus::Error);
  EXPECT_EQ(decodeFrame(bytes.data(), bytes.size(), out, 1024).status, DecodeStatus::Ok);
}
