/*
 * Turns a Message into one binary frame and back. encodeFrame writes the payload first, because
 * the header in front of it carries the payload's size. decodeFrame checks the header, then has
 * decodePayload read the fields through a bounds-checked Reader. Nothing in a payload names its
 * fields, so encodeFrame and decodePayload must keep the same order for each message type.
 * decodeFrame works on a stream: it can be called again with more bytes until the frame is whole.
 */
#include "platform/com/wire.h"

#include <cstring>

namespace ovl::com::wire {

namespace {

// Appends integers low byte first by shifting, so the bytes are the same on a host of either byte
// order: u32(0x01020304) gives 04 03 02 01.
class Writer {
 public:
  void u8(std::uint8_t v) { buf.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void guid(const GUID& g) {
    u32(g.Data1);
    u16(g.Data2);
    u16(g.Data3);
    for (BYTE b : g.Data4) u8(b);
  }
  // The length counts UTF-16 units, not bytes: "ab" is 02 00 00 00 61 00 62 00. Null is written as
  // the length 0xFFFFFFFF alone, which keeps it distinct from an empty string of length 0.
  void str(const std::u16string& s, bool isNull) {
    if (isNull) {
      u32(0xFFFFFFFFu);
      return;
    }
    u32(static_cast<std::uint32_t>(s.size()));
    for (char16_t c : s) u16(static_cast<std::uint16_t>(c));
  }
  void value(const Value& v) {
    u16(v.vt);
    switch (v.vt) {
      // The integer types share one 32-bit form, so even a VT_I2 takes four bytes after its type.
      case VT_I4: case VT_I2: case VT_BOOL: case VT_UI4: case VT_ERROR: i32(v.i4); break;
      case VT_BSTR: str(v.str, v.nullString); break;
      // Other types are written as the bare type. That is complete for VT_EMPTY and VT_NULL;
      // Reader::value refuses the rest.
      default: break;
    }
  }
  std::vector<std::uint8_t> buf;
};

// A cursor over borrowed bytes, which must outlive it. Reads test left before touching p and move
// both together; a false result means the payload is to be given up, as part of a compound value
// may already be consumed.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : p(d), left(n) {}
  bool u8(std::uint8_t& v) {
    if (left < 1) return fail("truncated payload");
    v = *p++;
    --left;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left < 2) return fail("truncated payload");
    v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    p += 2;
    left -= 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left < 4) return fail("truncated payload");
    v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    p += 4;
    left -= 4;
    return true;
  }
  bool i32(std::int32_t& v) {
    std::uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool guid(GUID& g) {
    if (!u32(g.Data1) || !u16(g.Data2) || !u16(g.Data3)) return false;
    for (BYTE& b : g.Data4)
      if (!u8(b)) return false;
    return true;
  }
  bool str(std::u16string& s, bool& isNull) {
    std::uint32_t n;
    if (!u32(n)) return false;
    isNull = n == 0xFFFFFFFFu;
    s.clear();
    if (isNull) return true;
    // Tested before the resize, so a false length cannot cause a huge allocation, and by division,
    // so nothing overflows. With 10 bytes left, n may be at most 5.
    if (n > left / 2) return fail("string longer than the payload");
    s.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      s[i] = static_cast<char16_t>(p[0] | (p[1] << 8));
      p += 2;
    }
    left -= static_cast<std::size_t>(n) * 2;
    return true;
  }
  bool value(Value& v) {
    if (!u16(v.vt)) return false;
    switch (v.vt) {
      case VT_EMPTY: case VT_NULL: return true;
      case VT_I4: case VT_I2: case VT_BOOL: case VT_UI4: case VT_ERROR: return i32(v.i4);
      case VT_BSTR: return str(v.str, v.nullString);
      default: return fail("unsupported variant type " + std::to_string(v.vt));
    }
  }
  // The limit is applied here, before the callers size their vectors by n.
  bool count(std::uint16_t& n, std::size_t max, const char* what) {
    if (!u16(n)) return false;
    if (n > max) return fail(std::string("too many ") + what + " (" + std::to_string(n) + ")");
    return true;
  }
  // Keeps the first error, the one nearest the cause, and returns false so that callers can return
  // it directly.
  bool fail(const std::string& e) {
    if (error.empty()) error = e;
    return false;
  }
  const std::uint8_t* p;
  std::size_t left;
  std::string error;
};

// Must cover the values of MsgType: a type added there but not here is refused from the header,
// before decodePayload sees it.
bool knownType(std::uint8_t t) { return t >= 1 && t <= 8; }

// The && and || chains read in wire order and stop at the first failure. m may then be half
// filled; decodeFrame discards it.
bool decodePayload(Reader& r, Message& m) {
  std::uint16_t n = 0;
  switch (m.type) {
    case MsgType::CreateRequest:
      return r.guid(m.clsid) && r.guid(m.iid);
    case MsgType::CreateReply:
      return r.i32(m.hr) && r.u32(m.object);
    case MsgType::NamesRequest:
      if (!r.u32(m.object) || !r.count(n, kMaxNames, "names")) return false;
      if (n == 0) return r.fail("no names");
      m.names.resize(n);
      for (auto& s : m.names) {
        bool isNull;
        if (!r.str(s, isNull)) return false;
        if (isNull) return r.fail("null name");
      }
      return true;
    case MsgType::NamesReply:
      if (!r.i32(m.hr) || !r.count(n, kMaxNames, "dispids")) return false;
      m.dispids.resize(n);
      for (auto& d : m.dispids)
        if (!r.i32(d)) return false;
      return true;
    case MsgType::InvokeRequest:
      if (!r.u32(m.object) || !r.i32(m.dispid) || !r.u16(m.flags) || !r.count(n, kMaxArgs, "arguments"))
        return false;
      m.args.resize(n);
      for (auto& a : m.args) {
        std::uint8_t dir;
        if (!r.u8(dir)) return false;
        // Checked before the cast, so that a.dir holds no value outside the two directions.
        if (dir > 1) return r.fail("bad argument direction");
        a.dir = static_cast<ArgDir>(dir);
        if (!r.value(a.value)) return false;
      }
      return true;
    case MsgType::InvokeReply:
      if (!r.i32(m.hr) || !r.u32(m.argErr) || !r.value(m.result) || !r.count(n, kMaxArgs, "out values"))
        return false;
      m.outs.resize(n);
      for (auto& o : m.outs) {
        if (!r.u16(o.index) || !r.value(o.value)) return false;
        // Only the general limit can be tested here, as the reply does not carry the request's
        // argument count.
        if (o.index >= kMaxArgs) return r.fail("out index out of range");
      }
      return true;
    case MsgType::ReleaseRequest:
      return r.u32(m.object);
    case MsgType::ReleaseReply:
      return r.i32(m.hr);
  }
  return r.fail("unknown message type");
}

}  // namespace

// While bytes are missing, o is returned as constructed. out is assigned only when the whole frame
// has decoded, so the other outcomes leave it untouched.
DecodeOutcome decodeFrame(const std::uint8_t* data, std::size_t len, Message& out, std::size_t maxPayload) {
  DecodeOutcome o;
  // A caller can lower the limit but not raise it.
  if (maxPayload > kMaxPayload) maxPayload = kMaxPayload;
  // Check what has arrived of the header as early as possible, so garbage is refused at once.
  static const std::uint8_t magic[4] = {'O', 'V', 'L', 'C'};
  // Compares only what has arrived: "OV" passes for now, "OX" fails at its second byte.
  for (std::size_t i = 0; i < 4 && i < len; ++i) {
    if (data[i] != magic[i]) {
      o.status = DecodeStatus::Error;
      o.error = "bad magic";
      return o;
    }
  }
  if (len > 4 && data[4] != kVersion) {
    o.status = DecodeStatus::Error;
    o.error = "unsupported version " + std::to_string(data[4]);
    return o;
  }
  if (len > 5 && !knownType(data[5])) {
    o.status = DecodeStatus::Error;
    o.error = "unknown message type " + std::to_string(data[5]);
    return o;
  }
  if ((len > 6 && data[6] != 0) || (len > 7 && data[7] != 0)) {
    o.status = DecodeStatus::Error;
    o.error = "reserved bytes not zero";
    return o;
  }
  if (len < kHeaderSize) return o;
  // Bytes 8 to 15 hold the call id and the payload size. The length test above makes sure they are
  // there, so the results of the two reads are not checked.
  Reader h(data + 8, 8);
  std::uint32_t callId = 0, size = 0;
  h.u32(callId);
  h.u32(size);
  // Decided from the header alone, so an oversized frame is refused without first buffering its
  // payload.
  if (size > maxPayload) {
    o.status = DecodeStatus::Error;
    o.error = "frame of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(maxPayload);
    return o;
  }
  // len is at least kHeaderSize here, so the subtraction cannot wrap. With 30 bytes received and a
  // size of 20, only 14 payload bytes are there and more are needed.
  if (len - kHeaderSize < size) return o;
  Message m;
  m.type = static_cast<MsgType>(data[5]);
  m.callId = callId;
  Reader r(data + kHeaderSize, size);
  if (!decodePayload(r, m)) {
    o.status = DecodeStatus::Error;
    o.error = r.error.empty() ? "malformed payload" : r.error;
    return o;
  }
  // The declared size and the fields must agree exactly; leftover bytes mean that the two sides
  // differ about the layout.
  if (r.left != 0) {
    o.status = DecodeStatus::Error;
    o.error = std::to_string(r.left) + " bytes after the payload";
    return o;
  }
  out = std::move(m);
  o.status = DecodeStatus::Ok;
  // Tells the caller where the next frame starts, since one read may bring several.
  o.consumed = kHeaderSize + size;
  return o;
}

// Applies no limits: keeping the lists within kMaxNames and kMaxArgs and the payload within
// kMaxPayload is up to the caller. Runtime::reply measures the finished frame for this and sends a
// small error reply instead if it is too big.
std::vector<std::uint8_t> encodeFrame(const Message& m) {
  Writer p;
  switch (m.type) {
    case MsgType::CreateRequest: p.guid(m.clsid); p.guid(m.iid); break;
    case MsgType::CreateReply: p.i32(m.hr); p.u32(m.object); break;
    case MsgType::NamesRequest:
      p.u32(m.object);
      p.u16(static_cast<std::uint16_t>(m.names.size()));
      for (auto& s : m.names) p.str(s, false);
      break;
    case MsgType::NamesReply:
      p.i32(m.hr);
      p.u16(static_cast<std::uint16_t>(m.dispids.size()));
      for (auto d : m.dispids) p.i32(d);
      break;
    case MsgType::InvokeRequest:
      p.u32(m.object);
      p.i32(m.dispid);
      p.u16(m.flags);
      p.u16(static_cast<std::uint16_t>(m.args.size()));
      for (auto& a : m.args) {
        p.u8(static_cast<std::uint8_t>(a.dir));
        // An out-argument sends its type but not its current value. A VT_BSTR one takes 7 bytes:
        // direction, type and the null length.
        if (a.dir == ArgDir::Out) {
          Value typeOnly;
          typeOnly.vt = a.value.vt;
          typeOnly.nullString = true;
          p.value(typeOnly);
        } else {
          p.value(a.value);
        }
      }
      break;
    case MsgType::InvokeReply:
      p.i32(m.hr);
      p.u32(m.argErr);
      p.value(m.result);
      p.u16(static_cast<std::uint16_t>(m.outs.size()));
      for (auto& o : m.outs) {
        p.u16(o.index);
        p.value(o.value);
      }
      break;
    case MsgType::ReleaseRequest: p.u32(m.object); break;
    case MsgType::ReleaseReply: p.i32(m.hr); break;
  }
  Writer f;
  // Written low byte first, so 'O' must be the lowest byte of kMagic to match the byte-wise test
  // in decodeFrame.
  f.u32(kMagic);
  f.u8(kVersion);
  f.u8(static_cast<std::uint8_t>(m.type));
  // The two reserved bytes; decodeFrame refuses anything but zero.
  f.u16(0);
  f.u32(m.callId);
  f.u32(static_cast<std::uint32_t>(p.buf.size()));
  f.buf.insert(f.buf.end(), p.buf.begin(), p.buf.end());
  return f.buf;
}

}  // namespace ovl::com::wire
