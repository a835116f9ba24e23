// The admin calls through the admin pipe: one request message, one answer message. Connecting
// activates the class when the pipe is not there, as a COM client's first call would.
#include "peers/msgcenter/VoriAdmin.h"

#include "platform/com/combase.h"
#include "platform/win/core/pipe.h"

namespace msgcenter {

namespace {
constexpr DWORD kWaitMs = 10000;
}

struct VoriAdmin::Impl {};

VoriAdmin::VoriAdmin() : impl_(std::make_unique<Impl>()) {}
VoriAdmin::~VoriAdmin() = default;

HRESULT VoriAdmin::connect() {
  if (WaitNamedPipeA(kAdminPipe, NMPWAIT_USE_DEFAULT_WAIT) || GetLastError() != ERROR_FILE_NOT_FOUND) return S_OK;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(BXNClient::kVoriProgIdW, &clsid);
  IUnknown* instance = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&instance));
  if (FAILED(hr)) return hr;
  instance->Release();
  // The program makes its pipe before its class object: once activated, the pipe is there.
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (!WaitNamedPipeA(kAdminPipe, NMPWAIT_USE_DEFAULT_WAIT) && GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (GetTickCount64() >= deadline) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    Sleep(50);
  }
  return S_OK;
}

HRESULT VoriAdmin::call(const AdminRequest& request, AdminAnswer& answer) {
  answer = AdminAnswer();
  const std::string bytes = encodeRequest(request);
  if (bytes.size() > kMaxAdminRequest) return answer.hr = E_INVALIDARG;
  std::string reply;
  DWORD error = 0;
  switch (ovl::platform::win::callPipe(kAdminPipe, bytes, kMaxAdminAnswer, kWaitMs, reply, error)) {
    case ovl::platform::win::PipeCall::Done:
      if (!decodeAnswer(reply, answer)) answer = AdminAnswer{RPC_E_INVALID_DATA, 0, {}};
      return answer.hr;
    case ovl::platform::win::PipeCall::Refused: return answer.hr = E_ACCESSDENIED;
    case ovl::platform::win::PipeCall::Untrusted: return answer.hr = kAdminPipeUntrusted;
    default: return answer.hr = HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE);
  }
}

}  // namespace msgcenter
