// The frames between a COM client and a local server's class object.
//
// Frame: header of 16 bytes, little-endian: magic "OVLC", version (1), message type, two zero bytes,
// call id (u32), payload length (u32, at most kMaxPayload); then the payload of that type:
//   CreateRequest   clsid(16) iid(16)                CreateReply   hr(i32) object(u32)
//   NamesRequest    object(u32) n(u16) n*string      NamesReply    hr(i32) n(u16) n*dispid(i32)
//   InvokeRequest   object(u32) dispid(i32) flags(u16) n(u16) n*(dir(u8) value)
//   InvokeReply     hr(i32) argErr(u32) result(value) n(u16) n*(index(u16) value)
//   ReleaseRequest  object(u32)                      ReleaseReply  hr(i32)
// value: vt(u16), then i32 for VT_I4/VT_I2/VT_BOOL/VT_UI4/VT_ERROR, a string for VT_BSTR, nothing for
// VT_EMPTY/VT_NULL. string: length in UTF-16 units (u32; 0xFFFFFFFF = null BSTR), then the units.
// Arguments go in parameter order (first parameter first); an [out] argument (dir 1) carries only its
// type, and the reply sends back its value with the argument's index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/oleauto.h"

namespace ovl::com::wire {

constexpr std::uint32_t kMagic = 0x434C564Fu;  // "OVLC"
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxPayload = 1u << 20;
constexpr std::size_t kMaxNames = 64;
constexpr std::size_t kMaxArgs = 64;

enum class MsgType : std::uint8_t {
  CreateRequest = 1,
  CreateReply = 2,
  NamesRequest = 3,
  NamesReply = 4,
  InvokeRequest = 5,
  InvokeReply = 6,
  ReleaseRequest = 7,
  ReleaseReply = 8,
};

struct Value {
  VARTYPE vt = VT_EMPTY;  // VT_EMPTY, VT_NULL, VT_I4, VT_I2, VT_BOOL, VT_UI4, VT_ERROR or VT_BSTR
  std::int32_t i4 = 0;
  bool nullString = false;  // VT_BSTR: a null BSTR
  std::u16string str;
};

enum class ArgDir : std::uint8_t { In = 0, Out = 1 };

struct Arg {
  ArgDir dir = ArgDir::In;
  Value value;  // for Out: only value.vt
};

struct OutValue {
  std::uint16_t index = 0;
  Value value;
};

struct Message {
  MsgType type = MsgType::CreateRequest;
  std::uint32_t callId = 0;
  GUID clsid = GUID_NULL;
  GUID iid = GUID_NULL;
  std::int32_t hr = 0;
  std::uint32_t object = 0;
  std::vector<std::u16string> names;
  std::vector<std::int32_t> dispids;
  std::int32_t dispid = 0;
  std::uint16_t flags = 0;
  std::vector<Arg> args;
  std::uint32_t argErr = 0;
  Value result;
  std::vector<OutValue> outs;
};

enum class DecodeStatus { Ok, NeedMore, Error };

struct DecodeOutcome {
  DecodeStatus status = DecodeStatus::NeedMore;
  std::size_t consumed = 0;  // bytes of the frame, when Ok
  std::string error;         // why, when Error
};

// Decodes the first frame of data[0..len). NeedMore when the bytes so far are a valid beginning;
// Error for a bad magic, version, type, reserved bytes, oversized length, or a payload that does not
// parse exactly. Never reads outside the buffer.
DecodeOutcome decodeFrame(const std::uint8_t* data, std::size_t len, Message& out,
                          std::size_t maxPayload = kMaxPayload);

// The whole frame of a message (its payload must fit kMaxPayload; callers keep strings in bounds).
std::vector<std::uint8_t> encodeFrame(const Message& m);

}  // namespace ovl::com::wire
