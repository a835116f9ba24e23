// COvalith: the COM object of the class Ovalith, and its singleton class factory.
#pragma once
#include <atomic>
#include <memory>

#include "service/IOvalith.h"
#include "service/TraceHost.h"

// IOvalith and, beside it, IOvalithStatus; both reach the one Invoke, which tells them by DISPID.
// IExternalConnection counts the clients' strong connections into the server's count, where the
// system counts clients that way (Windows): a plain local server ends when none is left.
class COvalith final : public IOvalith, public IOvalithStatus, public IExternalConnection {
 public:
  explicit COvalith(std::shared_ptr<TraceHost> host);
  virtual ~COvalith() = default;

  // The class factory to hand to CoRegisterClassObject (CLSID_Ovalith). Its first CreateInstance makes
  // the one COvalith (taking the process-wide TraceHost); every later one returns that same object.
  // Aggregation is refused with CLASS_E_NOAGGREGATION.
  static IClassFactory* classFactory();
  // For the COM server's inline-call filter: every call of the class but initService (which
  // writes AppInfoTbl) only queues work, so it may be served on the thread that read it.
  static bool servedInline(REFCLSID clsid, DISPID dispid);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) override;
  DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL fLastReleaseCloses) override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  HRESULT STDMETHODCALLTYPE initService(BSTR AppName, BSTR AppVersion, LONG* AppId) override;
  HRESULT STDMETHODCALLTYPE logAppEvent(LONG AppId, LONG Event) override;
  HRESULT STDMETHODCALLTYPE logAppAction(LONG AppId, BSTR ActName, BSTR ActData) override;
  HRESULT STDMETHODCALLTYPE logAppActionCount(LONG AppId, BSTR ActName, LONG count) override;
  HRESULT STDMETHODCALLTYPE logAppTrace(LONG AppId, BSTR data) override;
  HRESULT STDMETHODCALLTYPE notifyAppHB(LONG AppId) override;
  HRESULT STDMETHODCALLTYPE getAppFilter(LONG AppId, BSTR* data, LONG* result) override;

  HRESULT STDMETHODCALLTYPE queryAppCollection(BSTR AppName, LONG* state) override;

 private:
  // This object's own host, or else the process-wide one, which keep then holds for the call.
  TraceHost* host(std::shared_ptr<TraceHost>& keep);
  const std::shared_ptr<TraceHost> host_;
  std::atomic<ULONG> refs_{0};
  std::atomic<DWORD> strongConnections_{0};
};
