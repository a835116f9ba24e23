// The admin side of "VORI.VORIConnect.1" as a COM client calls it: push a document to a connected
// client, drop connections, set the answers and inject faults. Activation starts the service when it
// is not running. The calling thread must have initialised COM.
#pragma once
#include <string>

#include "core/VoriConnect.h"
#include "platform/com/combase.h"
#include "platform/core/utf.h"

namespace msgcenter {

// Holds one IDispatch pointer, which connect() fills and the destructor releases. Each request
// packs its arguments into a VARIANT array and goes through call(), and the answer comes back
// through a by-reference argument. The object cannot be copied, since two owners would release the
// same pointer twice.
class VoriAdmin {
 public:
  VoriAdmin() = default;
  ~VoriAdmin() {
    if (d_) d_->Release();
  }
  VoriAdmin(const VoriAdmin&) = delete;
  VoriAdmin& operator=(const VoriAdmin&) = delete;

  // Turns the ProgID into a CLSID, then asks COM for an object in a process of its own. d_ is set
  // only when both steps succeed; until then the requests below return E_POINTER.
  HRESULT connect() {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(BXNClient::kVoriProgIdW, &clsid);
    if (FAILED(hr)) return hr;
    void* p = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
    if (SUCCEEDED(hr)) d_ = static_cast<IDispatch*>(p);
    return hr;
  }

  HRESULT pid(LONG* out) {
    VARIANT v[1];
    outI4(v[0], out);
    return call(BXNClient::DISPID_VoriPid, v, 1);
  }
  HRESULT push(const std::string& client, LONG type, const std::string& body, LONG* reached) {
    Str c(client), b(body);
    VARIANT v[4];
    // DISPPARAMS carries arguments last first, so v[3] is the first parameter and v[0] the last,
    // the count that the service writes into *reached.
    str(v[3], c.s), i4(v[2], type), str(v[1], b.s), outI4(v[0], reached);
    return call(BXNClient::DISPID_VoriPush, v, 4);
  }
  HRESULT drop(const std::string& client, LONG* closed) {
    Str c(client);
    VARIANT v[2];
    str(v[1], c.s), outI4(v[0], closed);
    return call(BXNClient::DISPID_VoriDrop, v, 2);
  }
  HRESULT mode(const std::string& name, const std::string& value, LONG* refused) {
    Str n(name), val(value);
    VARIANT v[3];
    str(v[2], n.s), str(v[1], val.s), outI4(v[0], refused);
    return call(BXNClient::DISPID_VoriMode, v, 3);
  }
  HRESULT fault(const std::string& client, const std::string& kind, const std::string& arg, LONG* reached) {
    Str c(client), k(kind), a(arg);
    VARIANT v[4];
    str(v[3], c.s), str(v[2], k.s), str(v[1], a.s), outI4(v[0], reached);
    return call(BXNClient::DISPID_VoriFault, v, 4);
  }
  HRESULT clients(std::string* list) {
    BSTR out = nullptr;
    VARIANT v[1];
    VariantInit(&v[0]);
    v[0].vt = VT_BSTR | VT_BYREF;
    v[0].pbstrVal = &out;
    HRESULT hr = call(BXNClient::DISPID_VoriClients, v, 1);
    // The returned BSTR belongs to this caller, so it is copied by its stored length and then
    // freed. When the call leaves it null, the list becomes empty.
    if (list) *list = out ? ovl::platform::utf16ToUtf8(std::u16string(out, SysStringLen(out))) : "";
    SysFreeString(out);
    return hr;
  }

 private:
  // Owns a BSTR for the length of one call. The VARIANTs only borrow the pointer and are not
  // cleared, so it is freed once, here. A Str must not be copied.
  struct Str {
    explicit Str(const std::string& utf8) {
      std::u16string w = ovl::platform::utf8ToUtf16(utf8);
      s = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
    ~Str() { SysFreeString(s); }
    BSTR s;
  };
  static void i4(VARIANT& v, LONG x) {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
  }
  static void str(VARIANT& v, BSTR s) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s;
  }
  static void outI4(VARIANT& v, LONG* p) {
    VariantInit(&v);
    v.vt = VT_I4 | VT_BYREF;
    v.plVal = p;
  }
  HRESULT call(DISPID id, VARIANT* args, UINT n) {
    if (!d_) return E_POINTER;
    DISPPARAMS p{args, nullptr, n, 0};
    return d_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  }

  IDispatch* d_ = nullptr;
};

}  // namespace msgcenter
