// The admin calls' own framing (the admin pipe's messages): what is written is read back the same, and
// anything but a whole request of a call the interface has is refused, an oversized one among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/msgcenter/Admin.h"

using msgcenter::AdminAnswer;
using msgcenter::AdminRequest;

namespace {

// Tests the admin codec from two sides: encoded requests and answers must decode to equal fields,
// and bytes assembled by hand must be refused unless they form a whole request. The handmade bytes
// do not pass through the encoder, so the decoder is held to a layout spelled out here. Numbers
// are four bytes, lowest first, so word(5) gives 05 00 00 00, and each text follows its own
// length.
std::string word(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A request written by hand: magic, call, number, texts.
std::string raw(const std::string& magic, std::uint32_t call, std::uint32_t count, const std::vector<std::string>& texts,
                const std::string& tail = "") {
  // The header is 16 bytes: magic, call, the fixed number 7 and count. Count is passed apart from
  // the texts so that the two can disagree.
  std::string s = magic + word(call) + word(7) + word(count);
  for (const auto& t : texts) s += word(static_cast<std::uint32_t>(t.size())) + t;
  return s + tail;
}

TEST(AdminFraming, EveryCallIsReadBackAsItWasWritten) {
  const std::string big(60 * 1024, 'b');
  // The explicit length 4 keeps the zero byte inside the text, which a plain literal would end at,
  // and -1 checks that the sign survives.
  const std::vector<AdminRequest> requests = {
      {BXNClient::DISPID_VoriPid, {}, 0},
      {BXNClient::DISPID_VoriPush, {"ZEL", big}, 105},
      {BXNClient::DISPID_VoriPush, {"", std::string("a\0b\n", 4)}, -1},
      {BXNClient::DISPID_VoriDrop, {""}, 0},
      {BXNClient::DISPID_VoriMode, {"login", "302,301"}, 0},
      {BXNClient::DISPID_VoriFault, {"c", "drop-after", "3"}, 0},
      {BXNClient::DISPID_VoriClients, {}, 0},
      {BXNClient::DISPID_VoriPort, {}, 0},
  };
  for (const AdminRequest& r : requests) {
    SCOPED_TRACE(r.call);
    AdminRequest back;
    ASSERT_TRUE(msgcenter::decodeRequest(msgcenter::encodeRequest(r), back));
    EXPECT_EQ(back.call, r.call);
    EXPECT_EQ(back.texts, r.texts);
    EXPECT_EQ(back.number, r.number);
  }
  for (const AdminAnswer& a : {AdminAnswer{S_OK, 3, ""}, AdminAnswer{E_ACCESSDENIED, 0, ""},
                               AdminAnswer{S_OK, 0, "1 ZEL u online\n2 x y offline\n"}}) {
    // Preset to values that no answer in the list has, so a field the decoder left untouched would
    // show.
    AdminAnswer back{E_FAIL, 99, "x"};
    ASSERT_TRUE(msgcenter::decodeAnswer(msgcenter::encodeAnswer(a), back));
    EXPECT_EQ(back.hr, a.hr);
    EXPECT_EQ(back.number, a.number);
    EXPECT_EQ(back.text, a.text);
  }
}

TEST(AdminFraming, AnythingButAWholeRequestOfACallIsRefused) {
  const auto push = static_cast<std::uint32_t>(BXNClient::DISPID_VoriPush);
  const std::string whole = raw("OVA1", push, 2, {"ZEL", "body"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Cutting at 18 leaves two of the four bytes of the first text's length. The length 5 is
  // followed by only three bytes, and 0xffffffff would wrap if added to a 32-bit offset. In the
  // last case the body alone is as long as the bound, so the header, lengths and "ZEL" put it 27
  // bytes over.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another magic", raw("OVA2", push, 2, {"ZEL", "body"})},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"cut in a length", whole.substr(0, 18)},
      {"bytes after it", whole + "x"},
      {"a length past the end", raw("OVA1", push, 2, {"ZEL"}, word(5) + "abc")},
      {"a huge length", raw("OVA1", push, 2, {"ZEL"}, word(0xffffffffu) + "abc")},
      {"more texts than any call has", raw("OVA1", push, 4, {"a", "b", "c", "d"})},
      {"a count of texts that is not there", raw("OVA1", push, 0xffffffffu, {})},
      {"a call the interface has not", raw("OVA1", 99, 0, {})},
      {"too few texts for its call", raw("OVA1", push, 1, {"ZEL"})},
      {"too many texts for its call", raw("OVA1", static_cast<std::uint32_t>(BXNClient::DISPID_VoriPid), 1, {"x"})},
      {"over the bound", raw("OVA1", push, 2, {"ZEL", std::string(msgcenter::kMaxAdminRequest, 'b')})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdminRequest r;
    EXPECT_FALSE(msgcenter::decodeRequest(c.bytes, r));
  }
  // Without this, the refusals above could pass merely because the handmade layout was wrong
  // throughout.
  AdminRequest r;
  EXPECT_TRUE(msgcenter::decodeRequest(whole, r)) << "the whole request itself is taken";
  AdminAnswer a;
  EXPECT_FALSE(msgcenter::decodeAnswer(raw("OVA1", 0, 2, {"a", "b"}), a)) << "an answer carries one text at most";
}

}  // namespace
