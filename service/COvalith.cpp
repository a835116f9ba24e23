#include "service/COvalith.h"

#include <mutex>

#include "platform/com/combase.h"

namespace {

class OvalithFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: its count is not kept.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Held until the new connection counts by itself: the idle time starts again at every activation,
    // and a server that already ended its idle time takes no new client.
    if (ovl::com::addServerReference() == 0) return CO_E_SERVER_STOPPING;
    struct Held {
      ~Held() { ovl::com::releaseServerReference(); }
    } held;
    COvalith* obj = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!instance_) {
        instance_ = new (std::nothrow) COvalith(TraceHost::instance());
        if (!instance_) return E_OUTOFMEMORY;
        instance_->AddRef();  // the factory's own reference: the one instance lives as long as the process
      }
      obj = instance_;
    }
    return obj->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      ovl::com::addServerReference();
    else
      ovl::com::releaseServerReference();
    return S_OK;
  }

 private:
  std::mutex lock_;
  COvalith* instance_ = nullptr;
};

}  // namespace

COvalith::COvalith(std::shared_ptr<TraceHost> host) : host_(std::move(host)) {}

// A call for any other class is refused inline service, whatever its dispid.
bool COvalith::servedInline(REFCLSID clsid, DISPID dispid) {
  return clsid == CLSID_Ovalith && dispid != DISPID_initService;
}

IClassFactory* COvalith::classFactory() {
  // Built on the first call, which the language makes thread-safe. Callers share this pointer and
  // do not own it.
  static OvalithFactory factory;
  return &factory;
}

HRESULT COvalith::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOvalith) {
    *ppv = static_cast<IOvalith*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IOvalithStatus) {
    *ppv = static_cast<IOvalithStatus*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IExternalConnection) {
    *ppv = static_cast<IExternalConnection*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

DWORD COvalith::AddConnection(DWORD extconn, DWORD) {
  if (!(extconn & EXTCONN_STRONG)) return 0;
  ovl::com::addServerReference();
  return ++strongConnections_;
}

DWORD COvalith::ReleaseConnection(DWORD extconn, DWORD, BOOL) {
  if (!(extconn & EXTCONN_STRONG)) return 0;
  // One release for each add, never below zero: a stray release takes no other client's count.
  DWORD n = strongConnections_.load();
  while (n > 0 && !strongConnections_.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 0) return 0;
  ovl::com::releaseServerReference();
  return n - 1;
}

// The count starts at zero, unlike the usual one, so whoever makes a COvalith must take a
// reference before anything releases it.
ULONG COvalith::AddRef() { return ++refs_; }

ULONG COvalith::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT COvalith::GetTypeInfoCount(UINT* pctinfo) {
  // No type information is offered, and GetTypeInfo accordingly refuses every index. Late-bound
  // clients go through GetIDsOfNames and Invoke.
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT COvalith::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT COvalith::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  HRESULT hr = ovl::com::dispGetIDsOfNames(ovalithInterfaceInfo(), rgszNames, cNames, rgDispId);
  if (hr != DISP_E_UNKNOWNNAME) return hr;
  return ovl::com::dispGetIDsOfNames(ovalithStatusInterfaceInfo(), rgszNames, cNames, rgDispId);
}

HRESULT COvalith::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (dispIdMember == DISPID_queryAppCollection)
    return ovl::com::dispInvoke(ovalithStatusInterfaceInfo(), dispIdMember, wFlags, pDispParams, pVarResult, puArgErr,
                                [this](const ovl::com::MethodInfo&, const ovl::com::DispArgs& a) -> HRESULT {
                                  return queryAppCollection(a.str(0), a.outI4(1));
                                });
  return ovl::com::dispInvoke(ovalithInterfaceInfo(), dispIdMember, wFlags, pDispParams, pVarResult, puArgErr,
                              [this](const ovl::com::MethodInfo& m, const ovl::com::DispArgs& a) -> HRESULT {
                                switch (m.dispid) {
                                  case DISPID_initService: return initService(a.str(0), a.str(1), a.outI4(2));
                                  case DISPID_logAppEvent: return logAppEvent(a.i4(0), a.i4(1));
                                  case DISPID_logAppAction: return logAppAction(a.i4(0), a.str(1), a.str(2));
                                  case DISPID_logAppActionCount:
                                    return logAppActionCount(a.i4(0), a.str(1), a.i4(2));
                                  case DISPID_logAppTrace: return logAppTrace(a.i4(0), a.str(1));
                                  case DISPID_notifyAppHB: return notifyAppHB(a.i4(0));
                                  case DISPID_getAppFilter: return getAppFilter(a.i4(0), a.outStr(1), a.outI4(2));
                                  default: return DISP_E_MEMBERNOTFOUND;
                                }
                              });
}

// An object made before any host existed takes the process-wide one when it is called; without a host
// the engine counts as not running.
// The own host is used without copying its pointer: every client's calls would count on one shared count.
TraceHost* COvalith::host(std::shared_ptr<TraceHost>& keep) {
  if (host_) return host_.get();
  // Here keep holds the reference, so the returned pointer must not be used after the caller's
  // keep is gone.
  keep = TraceHost::instance();
  return keep.get();
}

HRESULT COvalith::initService(BSTR AppName, BSTR AppVersion, LONG* AppId) {
  std::shared_ptr<TraceHost> keep;
  TraceHost* h = host(keep);
  // S_FALSE passes the SUCCEEDED test, and AppId is left unwritten, so a caller must compare with
  // S_OK before using the id.
  return h ? h->initService(AppName, AppVersion, AppId) : S_FALSE;
}
HRESULT COvalith::logAppEvent(LONG AppId, LONG Event) {
  std::shared_ptr<TraceHost> keep;
  TraceHost* h = host(keep);
  return h ? h->logAppEvent(AppId, Event) : S_FALSE;
}
HRESULT COvalith::logAppAction(LONG AppId, BSTR ActName, BSTR ActData) {
  std::shared_ptr<TraceHost> keep;
  TraceHost* h = host(keep);
  return h ? h->logAppAction(AppId, ActName, ActData) : S_FALSE;
}
HRESULT COvalith::logAppActionCount(LONG AppId, BSTR ActName, LONG count) {
  std::shared_ptr<TraceHost> keep;
  TraceHost* h = host(keep);
  return h ? h->logAppActionCount(AppId, ActName, count) : S_FALSE;
}
// Traces are accepted and dropped, with S_OK even when there is no host.
HRESULT COvalith::logAppTrace(LONG, BSTR) { return S_OK; }
HRESULT COvalith::notifyAppHB(LONG AppId) {
  std::shared_ptr<TraceHost> keep;
  TraceHost* h = host(keep);
  return h ? h->notifyAppHB(AppId) : S_FALSE;
}
HRESULT COvalith::getAppFilter(LONG AppId, BSTR* data, LONG* result) {
  std::shared_ptr<TraceHost> keep;
  // Without a host this differs from the other calls: it returns S_OK with a null filter and a
  // result of 0, so both outputs are defined.
  if (TraceHost* h = host(keep)) return h->getAppFilter(AppId, data, result);
  if (data) *data = nullptr;
  if (result) *result = 0;
  return S_OK;
}

HRESULT COvalith::queryAppCollection(BSTR AppName, LONG* state) {
  std::shared_ptr<TraceHost> keep;
  if (TraceHost* h = host(keep)) return h->queryAppCollection(AppName, state);
  if (!state) return E_POINTER;
  *state = static_cast<LONG>(ZEL::AppCollection::Unknown);
  return S_FALSE;
}
