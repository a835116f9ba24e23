// The admin calls of the message-center service apart from the way they come in (the class's
// IDispatch, or the admin pipe): a call and its answer, their framing on the pipe, and the desk that
// admits and serves them.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/VoriConnect.h"
#include "peers/msgcenter/Log.h"
#include "peers/msgcenter/Server.h"
#include "platform/com/adminaccess.h"
#include "platform/com/typeinfo.h"

namespace msgcenter {

// A call of the class's interface: its text parameters in their order, and its number (push's type).
struct AdminRequest {
  DISPID call = 0;
  std::vector<std::string> texts;
  LONG number = 0;
};
// Its answer: the call's status, and its [out] parameter, a number or a text.
struct AdminAnswer {
  HRESULT hr = S_OK;
  LONG number = 0;
  std::string text;
};

// The admin pipe's name on Windows, and what a call gets when the process holding it is of another
// user (HRESULT_FROM_WIN32(ERROR_INVALID_OWNER)): nothing was sent.
inline constexpr const char* kAdminPipe = "\\\\.\\pipe\\ovl-msgcenter-admin";
inline constexpr HRESULT kAdminPipeUntrusted = static_cast<HRESULT>(0x8007051B);

// One request or answer is one message: "OVA1", the call (or status) and the number as 32-bit
// little-endian words, the count of texts, then each text as its length and its bytes. A request is
// at most kMaxAdminRequest bytes, an answer at most kMaxAdminAnswer (a long list of clients).
inline constexpr std::size_t kMaxAdminRequest = 128 * 1024;
inline constexpr std::size_t kMaxAdminAnswer = 16u << 20;
std::string encodeRequest(const AdminRequest& r);
// False for anything but a whole request of a call the interface has, with its texts.
bool decodeRequest(const std::string& bytes, AdminRequest& r);
std::string encodeAnswer(const AdminAnswer& a);
bool decodeAnswer(const std::string& bytes, AdminAnswer& a);

// The call that a checked IDispatch call carries, and its answer written to the call's [out] parameter.
AdminRequest requestOf(const ovl::com::DispArgs& args);
void answerTo(const AdminAnswer& answer, const ovl::com::DispArgs& args);

class AdminDesk {
 public:
  AdminDesk(Server& server, Log& log, bool faults) : server_(server), log_(log), faults_(faults) {}

  // E_ACCESSDENIED for a caller that may not administer, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
  // for a fault call when faults are off, both logged; else S_OK. Port is no admin call: anyone may
  // ask it, as anyone may read the port from the registry.
  HRESULT admit(DISPID call, bool admitted, const ovl::com::AdminCaller& who);
  // Serves an admitted call; calls may come on several threads at once.
  AdminAnswer serve(const AdminRequest& r);

 private:
  AdminAnswer port();

  Server& server_;
  Log& log_;
  const bool faults_;
  std::mutex portLock_;
  // Set by the fault "port-answer": what Port answers instead of the port, as an older or a
  // foreign peer would.
  std::optional<AdminAnswer> portAnswer_;
};

}  // namespace msgcenter
