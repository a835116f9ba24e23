/*
 * Carries an admin call from its arrival to its answer. On one route requestOf() and answerTo()
 * move it between IDispatch arguments and plain structs; on the other the encode and decode
 * functions turn the same structs into one framed message and back. AdminDesk works on the structs
 * alone: admit() decides by call and caller, and serve() passes the call on to the server. serve()
 * checks no rights itself, so admit() has to come first.
 */
#include "peers/msgcenter/Admin.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/readiness.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"

namespace msgcenter {

namespace {

constexpr char kMagic[4] = {'O', 'V', 'A', '1'};
constexpr std::size_t kMaxTexts = 3;

// Shifting instead of copying memory keeps the low byte first on any host: 258 is written as 02 01
// 00 00.
void putWord(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Holds a reference, so the string must outlive the reader. at_ never passes the end, which keeps
// b_.size() - at_ from wrapping below zero.
class Reader {
 public:
  explicit Reader(const std::string& b) : b_(b) {}
  bool word(std::uint32_t& v) {
    if (b_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b_[at_ + i])) << (8 * i);
    at_ += 4;
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    // Comparing n with what is left, rather than adding it to at_, cannot overflow however large a
    // length was sent.
    if (!word(n) || n > b_.size() - at_) return false;
    s.assign(b_, at_, n);
    at_ += n;
    return true;
  }
  bool magic() {
    if (b_.size() < 4 || std::memcmp(b_.data(), kMagic, 4) != 0) return false;
    at_ = 4;
    return true;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  const std::string& b_;
  std::size_t at_ = 0;
};

// With the single text "ab" the message is 22 bytes: 4 of magic, three words, the text's length
// word and 2 bytes.
std::string encode(std::uint32_t first, LONG number, const std::vector<std::string>& texts) {
  std::string out(kMagic, 4);
  putWord(out, first);
  putWord(out, static_cast<std::uint32_t>(number));
  putWord(out, static_cast<std::uint32_t>(texts.size()));
  for (const auto& t : texts) {
    putWord(out, static_cast<std::uint32_t>(t.size()));
    out += t;
  }
  return out;
}

bool decode(const std::string& bytes, std::size_t maxSize, std::uint32_t& first, LONG& number,
            std::vector<std::string>& texts) {
  if (bytes.size() > maxSize) return false;
  Reader r(bytes);
  std::uint32_t n = 0, count = 0;
  // count is bounded before it sizes the vector, so a forged count cannot cause a huge allocation.
  if (!r.magic() || !r.word(first) || !r.word(n) || !r.word(count) || count > kMaxTexts) return false;
  number = static_cast<LONG>(n);
  texts.assign(count, {});
  for (auto& t : texts)
    if (!r.text(t)) return false;
  // Bytes left over after the last text make the whole message invalid.
  return r.done();
}

std::size_t textParams(const ovl::com::MethodInfo& m) {
  std::size_t n = 0;
  for (const auto& p : m.params) n += p.dir == ovl::com::ParamDir::In && p.vt == VT_BSTR;
  return n;
}

}  // namespace

std::string encodeRequest(const AdminRequest& r) {
  return encode(static_cast<std::uint32_t>(r.call), r.number, r.texts);
}

// The text count must match the method's, because serve() picks texts by position. On failure r
// may already be partly overwritten.
bool decodeRequest(const std::string& bytes, AdminRequest& r) {
  std::uint32_t call = 0;
  if (!decode(bytes, kMaxAdminRequest, call, r.number, r.texts)) return false;
  r.call = static_cast<DISPID>(call);
  const ovl::com::MethodInfo* m = BXNClient::voriConnectInfo().byDispid(r.call);
  return m && textParams(*m) == r.texts.size();
}

// An empty text is sent as no text at all; decodeAnswer() turns both forms back into "".
std::string encodeAnswer(const AdminAnswer& a) {
  return encode(static_cast<std::uint32_t>(a.hr), a.number, a.text.empty() ? std::vector<std::string>{}
                                                                            : std::vector<std::string>{a.text});
}

bool decodeAnswer(const std::string& bytes, AdminAnswer& a) {
  std::uint32_t hr = 0;
  std::vector<std::string> texts;
  if (!decode(bytes, kMaxAdminAnswer, hr, a.number, texts) || texts.size() > 1) return false;
  a.hr = static_cast<HRESULT>(hr);
  a.text = texts.empty() ? "" : texts[0];
  return true;
}

AdminRequest requestOf(const ovl::com::DispArgs& args) {
  AdminRequest r;
  r.call = args.method().dispid;
  const auto& params = args.method().params;
  for (UINT i = 0; i < params.size(); ++i) {
    if (params[i].dir != ovl::com::ParamDir::In) continue;
    if (params[i].vt == VT_I4) {
      r.number = args.i4(i);
    } else {
      BSTR s = args.str(i);
      // Taking the length from SysStringLen keeps embedded NULs; a null BSTR still adds an empty
      // text, so later texts keep their positions.
      r.texts.push_back(s ? ovl::platform::utf16ToUtf8(std::u16string(ovl::platform::units(s), SysStringLen(s))) : "");
    }
  }
  return r;
}

void answerTo(const AdminAnswer& answer, const ovl::com::DispArgs& args) {
  const auto& params = args.method().params;
  for (UINT i = 0; i < params.size(); ++i) {
    if (params[i].dir != ovl::com::ParamDir::Out) continue;
    if (params[i].vt == VT_I4) {
      *args.outI4(i) = answer.number;
    } else {
      // The string is newly allocated for the [out] parameter, and by COM's rules the caller frees
      // it.
      const std::u16string w = ovl::platform::utf8ToUtf16(answer.text);
      *args.outStr(i) = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
  }
}

HRESULT AdminDesk::admit(DISPID call, bool admitted, const ovl::com::AdminCaller& who) {
  if (call == BXNClient::DISPID_VoriPort) return S_OK;
  if (!admitted) {
    log_.say("admin calls of user " + who.user + " refused",
             "admin call of user " + who.user + " (pid " + std::to_string(who.pid) + ") refused: only " +
                 ovl::com::AdminAccess::rule() + " may make them");
    return E_ACCESSDENIED;
  }
  // Checked after the caller's rights, so a refused user gets E_ACCESSDENIED whether faults are on
  // or off.
  if (call == BXNClient::DISPID_VoriFault && !faults_) {
    log_.say("fault calls refused", "fault call refused: this program was started without --faults");
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  return S_OK;
}

AdminAnswer AdminDesk::serve(const AdminRequest& r) {
  AdminAnswer a;
  const auto& t = r.texts;
  switch (r.call) {
    case BXNClient::DISPID_VoriPid: a.number = static_cast<LONG>(ovl::platform::currentProcessId()); break;
    case BXNClient::DISPID_VoriPush: a.number = server_.push(t.at(0), r.number, t.at(1)); break;
    case BXNClient::DISPID_VoriDrop: a.number = server_.drop(t.at(0)); break;
    case BXNClient::DISPID_VoriMode: a.number = server_.mode(t.at(0), t.at(1)); break;
    case BXNClient::DISPID_VoriFault:
      // Handled here and not passed to the server: it only sets or clears what port() will answer
      // from now on.
      if (t.at(1) == "port-answer") {
        // "" the port again, "missing" no such method, "fail" a failed call, a number that number.
        std::lock_guard<std::mutex> g(portLock_);
        const std::string& arg = t.at(2);
        if (arg.empty()) portAnswer_.reset();
        else if (arg == "missing") portAnswer_ = AdminAnswer{DISP_E_MEMBERNOTFOUND, 0, {}};
        else if (arg == "fail") portAnswer_ = AdminAnswer{E_FAIL, 0, {}};
        else portAnswer_ = AdminAnswer{S_OK, std::atoi(arg.c_str()), {}};
        break;
      }
      a.number = server_.fault(t.at(0), t.at(1), t.at(2));
      break;
    case BXNClient::DISPID_VoriClients: a.text = server_.clients(); break;
    case BXNClient::DISPID_VoriPort: a = port(); break;
    default: a.hr = DISP_E_MEMBERNOTFOUND;
  }
  return a;
}

// The lock covers only the copy of the override; it is released before the server is asked for its
// port.
AdminAnswer AdminDesk::port() {
  {
    std::lock_guard<std::mutex> g(portLock_);
    if (portAnswer_) return *portAnswer_;
  }
  AdminAnswer a;
  a.number = server_.listeningPort();
  return a;
}

}  // namespace msgcenter
