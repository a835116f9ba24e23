// The dual interface IOvalith and its type information (the "OVLServiceLib" type library, 1.0).
// Header-only: applications include it through service/client/OvalithClient.h.
#pragma once
#include "platform/com/typeinfo.h"
#include "platform/com/unknwn.h"
#include "service/OvalithIds.h"

// Slots 7 to 13 after IUnknown and IDispatch; the parameter named AppId is the app handle.
struct IOvalith : IDispatch {
  // Declaration order is the vtable layout that compiled clients call through: inserting, removing
  // or reordering methods here makes them call the wrong slot. The handle written to *AppId is
  // what the other six methods take as their first argument.
  virtual HRESULT STDMETHODCALLTYPE initService(BSTR AppName, BSTR AppVersion, LONG* AppId) = 0;
  virtual HRESULT STDMETHODCALLTYPE logAppEvent(LONG AppId, LONG Event) = 0;
  virtual HRESULT STDMETHODCALLTYPE logAppAction(LONG AppId, BSTR ActName, BSTR ActData) = 0;
  virtual HRESULT STDMETHODCALLTYPE logAppActionCount(LONG AppId, BSTR ActName, LONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE logAppTrace(LONG AppId, BSTR data) = 0;
  virtual HRESULT STDMETHODCALLTYPE notifyAppHB(LONG AppId) = 0;
  // Two plain out parameters beside the HRESULT. By COM convention the caller owns the returned
  // BSTR and frees it with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE getAppFilter(LONG AppId, BSTR* data, LONG* result) = 0;

 protected:
  // Protected and non-virtual: delete through an interface pointer does not compile, so lifetime
  // stays with Release, and no destructor entry enters the vtable.
  ~IOvalith() = default;
};

// A second interface of the same object, so that IOvalith stays as its peers know it: an older
// service answers its method with DISP_E_MEMBERNOTFOUND.
struct IOvalithStatus : IDispatch {
  // state: 1 the APP strategy collects the application of that name, 0 it does not (its reports are
  // answered S_OK and dropped), 2 no APP strategy has come since the service started.
  virtual HRESULT STDMETHODCALLTYPE queryAppCollection(BSTR AppName, LONG* state) = 0;

 protected:
  ~IOvalithStatus() = default;
};

enum OvalithDispid : DISPID {
  DISPID_initService = 1,
  DISPID_logAppEvent = 2,
  DISPID_logAppAction = 3,
  DISPID_logAppActionCount = 4,
  DISPID_logAppTrace = 5,
  DISPID_notifyAppHB = 6,
  DISPID_getAppFilter = 7,
  DISPID_queryAppCollection = 101,  // IOvalithStatus
};

// Marked dual, nonextensible, oleautomation.
inline const ovl::com::InterfaceInfo& ovalithInterfaceInfo() {
  using ovl::com::ParamDir;
  // Written by hand, so names, order and types must follow the virtual declarations above. An Out
  // entry gives the pointed-to type: LONG* AppId is VT_I4.
  static const ovl::com::InterfaceInfo info{
      "IOvalith",
      IID_IOvalith,
      {
          {"initService", DISPID_initService,
           {{"AppName", VT_BSTR, ParamDir::In}, {"AppVersion", VT_BSTR, ParamDir::In},
            {"AppId", VT_I4, ParamDir::Out}}},
          {"logAppEvent", DISPID_logAppEvent, {{"AppId", VT_I4, ParamDir::In}, {"Event", VT_I4, ParamDir::In}}},
          {"logAppAction", DISPID_logAppAction,
           {{"AppId", VT_I4, ParamDir::In}, {"ActName", VT_BSTR, ParamDir::In}, {"ActData", VT_BSTR, ParamDir::In}}},
          {"logAppActionCount", DISPID_logAppActionCount,
           {{"AppId", VT_I4, ParamDir::In}, {"ActName", VT_BSTR, ParamDir::In}, {"count", VT_I4, ParamDir::In}}},
          {"logAppTrace", DISPID_logAppTrace, {{"AppId", VT_I4, ParamDir::In}, {"data", VT_BSTR, ParamDir::In}}},
          {"notifyAppHB", DISPID_notifyAppHB, {{"AppId", VT_I4, ParamDir::In}}},
          {"getAppFilter", DISPID_getAppFilter,
           {{"AppId", VT_I4, ParamDir::In}, {"data", VT_BSTR, ParamDir::Out}, {"result", VT_I4, ParamDir::Out}}},
      }};
  return info;
}

inline const ovl::com::InterfaceInfo& ovalithStatusInterfaceInfo() {
  using ovl::com::ParamDir;
  static const ovl::com::InterfaceInfo info{
      "IOvalithStatus",
      IID_IOvalithStatus,
      {
          {"queryAppCollection", DISPID_queryAppCollection,
           {{"AppName", VT_BSTR, ParamDir::In}, {"state", VT_I4, ParamDir::Out}}},
      }};
  return info;
}

inline const ovl::com::TypeLibInfo& ovalithTypeLib() {
  // Holds a pointer to the interface description, which stays valid because that is a
  // function-local static too.
  static const ovl::com::TypeLibInfo lib{"OVLServiceLib", LIBID_OVLServiceLib, 1, 0, "Ovalith", CLSID_Ovalith,
                                         &ovalithInterfaceInfo()};
  return lib;
}
