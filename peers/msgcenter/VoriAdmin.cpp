// The admin calls as IDispatch calls of the class, with their arguments in the interface's order.
#include "peers/msgcenter/VoriAdmin.h"

#include <vector>

#include "platform/com/combase.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"

namespace msgcenter {

struct VoriAdmin::Impl {
  IDispatch* d = nullptr;
  ~Impl() {
    if (d) d->Release();
  }
};

VoriAdmin::VoriAdmin() : impl_(std::make_unique<Impl>()) {}
VoriAdmin::~VoriAdmin() = default;

HRESULT VoriAdmin::connect() {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(BXNClient::kVoriProgIdW, &clsid);
  if (FAILED(hr)) return hr;
  void* p = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
  if (SUCCEEDED(hr)) impl_->d = static_cast<IDispatch*>(p);
  return hr;
}

HRESULT VoriAdmin::call(const AdminRequest& request, AdminAnswer& answer) {
  answer = AdminAnswer();
  if (!impl_->d) return answer.hr = E_POINTER;
  const ovl::com::MethodInfo* m = BXNClient::voriConnectInfo().byDispid(request.call);
  if (!m) return answer.hr = DISP_E_MEMBERNOTFOUND;
  // DISPPARAMS holds the arguments last first.
  const std::size_t n = m->params.size();
  std::vector<VARIANT> v(n);
  std::vector<BSTR> owned;
  BSTR outText = nullptr;
  std::size_t text = 0;
  for (std::size_t i = 0; i < n; ++i) {
    VARIANT& a = v[n - 1 - i];
    VariantInit(&a);
    const ovl::com::ParamInfo& p = m->params[i];
    if (p.dir == ovl::com::ParamDir::Out) {
      a.vt = p.vt | VT_BYREF;
      if (p.vt == VT_I4) a.plVal = &answer.number;
      else a.pbstrVal = &outText;
    } else if (p.vt == VT_I4) {
      a.vt = VT_I4;
      a.lVal = request.number;
    } else {
      const std::u16string w = ovl::platform::utf8ToUtf16(text < request.texts.size() ? request.texts[text] : "");
      ++text;
      a.vt = VT_BSTR;
      a.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      owned.push_back(a.bstrVal);
    }
  }
  DISPPARAMS params{v.data(), nullptr, static_cast<UINT>(n), 0};
  answer.hr = impl_->d->Invoke(request.call, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  for (BSTR s : owned) SysFreeString(s);
  if (outText) answer.text = ovl::platform::utf16ToUtf8(std::u16string(ovl::platform::units(outText), SysStringLen(outText)));
  SysFreeString(outText);
  return answer.hr;
}

}  // namespace msgcenter
