// The admin pipe: only LocalSystem, the program's own user and its admin group may open it (its
// access list), and each request is served only when the token of the client that sent it passes
// the same check. A request is one message of at most kMaxAdminRequest bytes.
#include "peers/msgcenter/AdminEndpoint.h"

#include "platform/win/core/pipe.h"

namespace msgcenter {

struct AdminEndpoint::Impl {
  AdminDesk& desk;
  const ovl::com::AdminAccess& access;
  Log& log;
  ovl::platform::win::PipeServer pipe;

  Impl(AdminDesk& d, const ovl::com::AdminAccess& a, Log& l)
      : desk(d),
        access(a),
        log(l),
        pipe(kAdminPipe, a.grantees(),
             {[this](const std::string& request, HANDLE token, DWORD pid) { return serve(request, token, pid); },
              [this](const std::string& why, DWORD pid) {
                log.say("admin pipe requests refused",
                        "admin pipe request of pid " + std::to_string(pid) + " refused: " + why);
              }},
             {kMaxAdminRequest, 5000}) {}

  // The caller is checked before its request is even read.
  std::string serve(const std::string& bytes, HANDLE token, DWORD pid) {
    ovl::com::AdminCaller who;
    const bool admitted = access.admits(token, who);
    who.pid = pid;
    AdminRequest request;
    AdminAnswer answer;
    if (!admitted) {
      answer.hr = desk.admit(0, false, who);
    } else if (!decodeRequest(bytes, request)) {
      log.say("admin pipe requests refused",
              "admin pipe request of pid " + std::to_string(pid) + " refused: not a request of the admin calls");
      answer.hr = E_INVALIDARG;
    } else if (SUCCEEDED(answer.hr = desk.admit(request.call, true, who))) {
      answer = desk.serve(request);
    }
    return encodeAnswer(answer);
  }
};

AdminEndpoint::AdminEndpoint(AdminDesk& desk, const ovl::com::AdminAccess& access, Log& log)
    : impl_(std::make_unique<Impl>(desk, access, log)) {}
AdminEndpoint::~AdminEndpoint() { stop(); }
bool AdminEndpoint::start(std::string& why) { return impl_->pipe.start(why); }
void AdminEndpoint::stop() { impl_->pipe.stop(); }

}  // namespace msgcenter
