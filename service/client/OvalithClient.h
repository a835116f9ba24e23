// The application side of the trace interface: connect to the service's class "ZEL.Ovalith.1" (the
// service is started through activation when it is not running), call the seven methods, release on
// destruction. Interface mode calls IOvalith's slots (carried by DISPID); dispatch mode looks the names
// up with GetIDsOfNames and calls Invoke, as a script client does.
//
//   ovl::client::ComInit com;                 // once per thread
//   ovl::client::OvalithClient c;
//   if (SUCCEEDED(c.connect())) { LONG h; c.initService("MyApp", "1.0", &h); c.logAppEvent(h, 3); }
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "platform/com/combase.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "service/IOvalith.h"

namespace ovl::client {

// CoInitializeEx for the calling thread, undone on destruction.
class ComInit {
 public:
  // The result is kept because the destructor has to know whether this call took effect. Pass
  // another mode for a thread that needs an apartment of its own.
  explicit ComInit(DWORD mode = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, mode)) {}
  ~ComInit() {
    // S_FALSE (COM was already initialised on this thread) counts as success and must be balanced
    // too. A failure such as RPC_E_CHANGED_MODE must not be, or it would undo somebody else's
    // initialisation.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComInit(const ComInit&) = delete;
  ComInit& operator=(const ComInit&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// A BSTR owned for its scope.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::string& utf8) {
    std::u16string w = ovl::platform::utf8ToUtf16(utf8);
    s_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }
  BSTR* out() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  std::string utf8() const {
    return s_ ? ovl::platform::utf16ToUtf8(std::u16string(ovl::platform::units(s_), SysStringLen(s_))) : "";
  }

 private:
  BSTR s_ = nullptr;
};

// A typed interface over the generic dispatch proxy of a local server: its IDispatch calls go to that
// proxy, and each method of Itf is an Invoke by its DISPID. Interfaces other than Itf (and, but for
// the object's primary interface, IUnknown and IDispatch) come from the generic proxy.
template <class Itf>
class TypedProxy : public Itf {
 public:
  TypedProxy(IDispatch* inner, const IID& iid, bool primary) : inner_(inner), iid_(iid), primary_(primary) {
    inner_->AddRef();
  }
  virtual ~TypedProxy() { inner_->Release(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == iid_ || (primary_ && (riid == IID_IUnknown || riid == IID_IDispatch))) {
      AddRef();
      *ppv = static_cast<Itf*>(this);
      return S_OK;
    }
    return inner_->QueryInterface(riid, ppv);  // the object's other interfaces
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override { return inner_->GetTypeInfoCount(p); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** pp) override {
    return inner_->GetTypeInfo(i, l, pp);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* n, UINT c, LCID l, DISPID* ids) override {
    return inner_->GetIDsOfNames(riid, n, c, l, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e,
                                   UINT* a) override {
    return inner_->Invoke(id, riid, l, f, p, r, e, a);
  }

 protected:
  static void i4(VARIANT& v, LONG x) {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
  }
  static void str(VARIANT& v, BSTR s) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s;  // borrowed: the caller keeps it
  }
  // The callee writes through p during Invoke, so p must stay valid until the call returns.
  static void outI4(VARIANT& v, LONG* p) {
    VariantInit(&v);
    v.vt = VT_I4 | VT_BYREF;
    v.plVal = p;
  }
  // The arguments are not cleared afterwards: the strings in them are borrowed, and VariantClear
  // would free them under their owner. No result or exception details are requested, so a failure
  // shows only in the HRESULT.
  HRESULT call(DISPID id, VARIANT* args, UINT n) {
    DISPPARAMS p{args, nullptr, n, 0};
    return inner_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  }

 private:
  IDispatch* inner_;
  const IID iid_;
  const bool primary_;
  // Atomic, as references may be taken and released on different threads.
  std::atomic<ULONG> refs_{1};
};

// IOvalith, the object's primary interface.
class OvalithProxy final : public TypedProxy<IOvalith> {
 public:
  explicit OvalithProxy(IDispatch* inner) : TypedProxy(inner, IID_IOvalith, true) {}

  // The new proxy starts with a count of 1, and that reference goes to the caller.
  static IUnknown* make(IDispatch* inner) { return static_cast<IOvalith*>(new OvalithProxy(inner)); }

  HRESULT STDMETHODCALLTYPE initService(BSTR AppName, BSTR AppVersion, LONG* AppId) override {
    // The handle arrives in a local, so AppId may be null and is left untouched unless the call
    // gives S_OK. The service answers S_FALSE when no engine runs; SUCCEEDED accepts that, so
    // callers must compare with S_OK before they use the handle.
    LONG h = 0;
    VARIANT v[3];
    // DISPPARAMS holds the arguments last to first. For initService("MyApp", "1.0", &id), v[2] is
    // "MyApp", v[1] is "1.0" and v[0] points to h.
    str(v[2], AppName);
    str(v[1], AppVersion);
    outI4(v[0], &h);
    HRESULT hr = call(DISPID_initService, v, 3);
    if (AppId && hr == S_OK) *AppId = h;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE logAppEvent(LONG AppId, LONG Event) override {
    VARIANT v[2];
    i4(v[1], AppId);
    i4(v[0], Event);
    return call(DISPID_logAppEvent, v, 2);
  }
  HRESULT STDMETHODCALLTYPE logAppAction(LONG AppId, BSTR ActName, BSTR ActData) override {
    VARIANT v[3];
    i4(v[2], AppId);
    str(v[1], ActName);
    str(v[0], ActData);
    return call(DISPID_logAppAction, v, 3);
  }
  HRESULT STDMETHODCALLTYPE logAppActionCount(LONG AppId, BSTR ActName, LONG count) override {
    VARIANT v[3];
    i4(v[2], AppId);
    str(v[1], ActName);
    i4(v[0], count);
    return call(DISPID_logAppActionCount, v, 3);
  }
  HRESULT STDMETHODCALLTYPE logAppTrace(LONG AppId, BSTR data) override {
    VARIANT v[2];
    i4(v[1], AppId);
    str(v[0], data);
    return call(DISPID_logAppTrace, v, 2);
  }
  HRESULT STDMETHODCALLTYPE notifyAppHB(LONG AppId) override {
    VARIANT v[1];
    i4(v[0], AppId);
    return call(DISPID_notifyAppHB, v, 1);
  }
  HRESULT STDMETHODCALLTYPE getAppFilter(LONG AppId, BSTR* data, LONG* result) override {
    // Locals stand in for the out parameters, either of which may be null. If the call fails
    // without writing, the caller gets a null string and 0.
    BSTR d = nullptr;
    LONG r = 0;
    VARIANT v[3];
    i4(v[2], AppId);
    v[1].vt = VT_BSTR | VT_BYREF;
    v[1].pbstrVal = &d;
    outI4(v[0], &r);
    HRESULT hr = call(DISPID_getAppFilter, v, 3);
    // Ownership of the string passes to the caller; when the caller did not ask for it, it is
    // freed here.
    if (data)
      *data = d;
    else
      SysFreeString(d);
    if (result) *result = r;
    return hr;
  }
};

// IOvalithStatus, beside it on the same object.
class OvalithStatusProxy final : public TypedProxy<IOvalithStatus> {
 public:
  explicit OvalithStatusProxy(IDispatch* inner) : TypedProxy(inner, IID_IOvalithStatus, false) {}

  static IUnknown* make(IDispatch* inner) { return static_cast<IOvalithStatus*>(new OvalithStatusProxy(inner)); }

  HRESULT STDMETHODCALLTYPE queryAppCollection(BSTR AppName, LONG* state) override {
    LONG s = 0;
    VARIANT v[2];
    str(v[1], AppName);
    outI4(v[0], &s);
    HRESULT hr = call(DISPID_queryAppCollection, v, 2);
    if (state && SUCCEEDED(hr)) *state = s;
    return hr;
  }
};

class OvalithClient {
 public:
  enum class Mode { Interface, Dispatch };

  OvalithClient() = default;
  // Releases COM pointers, so the thread's ComInit must outlive this object: declare it first.
  ~OvalithClient() { disconnect(); }
  OvalithClient(const OvalithClient&) = delete;
  OvalithClient& operator=(const OvalithClient&) = delete;

  // CLSIDFromProgID and CoCreateInstance(CLSCTX_LOCAL_SERVER). The thread must have initialised COM.
  HRESULT connect(Mode mode = Mode::Interface, const std::u16string& progId = u"ZEL.Ovalith.1") {
    disconnect();
    mode_ = mode;
    ovl::com::registerProxyFactory(IID_IOvalith, &OvalithProxy::make);
    ovl::com::registerProxyFactory(IID_IOvalithStatus, &OvalithStatusProxy::make);
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) return hr == CO_E_CLASSSTRING ? REGDB_E_CLASSNOTREG : hr;
    void* p = nullptr;
    if (mode == Mode::Interface) {
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvalith, &p);
      if (SUCCEEDED(hr)) itf_ = static_cast<IOvalith*>(p);
    } else {
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
      if (SUCCEEDED(hr)) disp_ = static_cast<IDispatch*>(p);
    }
    return hr;
  }
  void disconnect() {
    if (itf_) itf_->Release();
    if (disp_) disp_->Release();
    itf_ = nullptr;
    disp_ = nullptr;
    ids_.clear();
  }
  bool connected() const { return itf_ || disp_; }

  HRESULT initService(const std::string& name, const std::string& version, LONG* handle) {
    Bstr n(name), v(version);
    if (itf_) return itf_->initService(n.get(), v.get(), handle);
    LONG h = 0;
    std::vector<VARIANT> a(3);
    a[0].vt = VT_BSTR, a[0].bstrVal = n.get();
    a[1].vt = VT_BSTR, a[1].bstrVal = v.get();
    a[2].vt = VT_I4 | VT_BYREF, a[2].plVal = &h;
    HRESULT hr = byName(u"initService", a);
    if (handle && hr == S_OK) *handle = h;
    return hr;
  }
  HRESULT logAppEvent(LONG handle, LONG event) {
    if (itf_) return itf_->logAppEvent(handle, event);
    std::vector<VARIANT> a(2);
    a[0].vt = VT_I4, a[0].lVal = handle;
    a[1].vt = VT_I4, a[1].lVal = event;
    return byName(u"logAppEvent", a);
  }
  HRESULT logAppAction(LONG handle, const std::string& name, const std::string& data) {
    Bstr n(name), d(data);
    if (itf_) return itf_->logAppAction(handle, n.get(), d.get());
    std::vector<VARIANT> a(3);
    a[0].vt = VT_I4, a[0].lVal = handle;
    a[1].vt = VT_BSTR, a[1].bstrVal = n.get();
    a[2].vt = VT_BSTR, a[2].bstrVal = d.get();
    return byName(u"logAppAction", a);
  }
  HRESULT logAppActionCount(LONG handle, const std::string& name, LONG count) {
    Bstr n(name);
    if (itf_) return itf_->logAppActionCount(handle, n.get(), count);
    std::vector<VARIANT> a(3);
    a[0].vt = VT_I4, a[0].lVal = handle;
    a[1].vt = VT_BSTR, a[1].bstrVal = n.get();
    a[2].vt = VT_I4, a[2].lVal = count;
    return byName(u"logAppActionCount", a);
  }
  HRESULT logAppTrace(LONG handle, const std::string& data) {
    Bstr d(data);
    if (itf_) return itf_->logAppTrace(handle, d.get());
    std::vector<VARIANT> a(2);
    a[0].vt = VT_I4, a[0].lVal = handle;
    a[1].vt = VT_BSTR, a[1].bstrVal = d.get();
    return byName(u"logAppTrace", a);
  }
  HRESULT notifyAppHB(LONG handle) {
    if (itf_) return itf_->notifyAppHB(handle);
    std::vector<VARIANT> a(1);
    a[0].vt = VT_I4, a[0].lVal = handle;
    return byName(u"notifyAppHB", a);
  }
  HRESULT getAppFilter(LONG handle, std::string* data, LONG* result) {
    Bstr d;
    LONG r = 0;
    HRESULT hr;
    if (itf_) {
      hr = itf_->getAppFilter(handle, d.out(), &r);
    } else {
      std::vector<VARIANT> a(3);
      a[0].vt = VT_I4, a[0].lVal = handle;
      a[1].vt = VT_BSTR | VT_BYREF, a[1].pbstrVal = d.out();
      a[2].vt = VT_I4 | VT_BYREF, a[2].plVal = &r;
      hr = byName(u"getAppFilter", a);
    }
    if (data) *data = d.utf8();
    if (result) *result = r;
    return hr;
  }
  // IOvalithStatus::queryAppCollection; a service without it answers DISP_E_MEMBERNOTFOUND.
  HRESULT queryAppCollection(const std::string& name, LONG* state) {
    Bstr n(name);
    LONG s = 0;
    HRESULT hr;
    if (itf_) {
      void* p = nullptr;
      hr = itf_->QueryInterface(IID_IOvalithStatus, &p);
      if (FAILED(hr)) return hr;
      auto* status = static_cast<IOvalithStatus*>(p);
      hr = status->queryAppCollection(n.get(), &s);
      status->Release();
    } else {
      std::vector<VARIANT> a(2);
      a[0].vt = VT_BSTR, a[0].bstrVal = n.get();
      a[1].vt = VT_I4 | VT_BYREF, a[1].plVal = &s;
      hr = byName(u"queryAppCollection", a);
      if (hr == DISP_E_UNKNOWNNAME) hr = DISP_E_MEMBERNOTFOUND;
    }
    if (state && SUCCEEDED(hr)) *state = s;
    return hr;
  }

 private:
  // Arguments in parameter order; DISPPARAMS wants them reversed.
  HRESULT byName(const std::u16string& name, std::vector<VARIANT>& args) {
    if (!disp_) return RPC_E_DISCONNECTED;
    auto it = ids_.find(name);
    if (it == ids_.end()) {
      std::u16string copy = name;
      LPOLESTR names[1] = {ovl::platform::wide(copy.data())};
      DISPID id = DISPID_UNKNOWN;
      HRESULT hr = disp_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
      if (FAILED(hr)) return hr;
      it = ids_.emplace(name, id).first;
    }
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS p{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    UINT argErr = 0;
    return disp_->Invoke(it->second, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, &argErr);
  }

  Mode mode_ = Mode::Interface;
  IOvalith* itf_ = nullptr;
  IDispatch* disp_ = nullptr;
  std::map<std::u16string, DISPID> ids_;
};

}  // namespace ovl::client
