// COvalith: the singleton class factory, IDispatch from the type information, and the whole road
// through the COM stand-in with the application client header, in both call modes.
#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/core/knownfolders.h"
#include "service/COvalith.h"
#include "service/ComRegistration.h"
#include "service/client/OvalithClient.h"
#include "tests/service/service_fixture.h"

using namespace svctest;

// Tests the COM object both directly, through its methods and class factory, and from the outside,
// through a registered class object and the client in Interface and Dispatch mode. The direct
// cases put a recording engine, or no host, behind the object; most of the outside ones use a real
// host and check what clients are told or what reaches the database and log. Those cases keep an
// order: initialise COM and register the class, start the engine, register the class object,
// connect clients, then revoke and uninitialise. The factory's single object and the server's
// reference count belong to the process, so references taken in a case are given back in it.
class OvalithTest : public ServiceTest {
 protected:
  // COM for this thread, and the class registered as the service's local server.
  void registerClass() {
    // A thread that already has COM initialised would get S_FALSE, so each case that calls this
    // must end with CoUninitialize.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The path names no program, so a client can only reach a class object that the test itself
    // registers. A failed ASSERT returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ComRegistration::registerAppId(ComRegistration::Scope::Machine, "/nonexistent/OVLService"), S_OK);
    ASSERT_EQ(ComRegistration::registerClass(ComRegistration::Scope::Machine, "/nonexistent/OVLService"), S_OK);
  }
};

TEST_F(OvalithTest, TheFactoryHandsOutOneInstanceAndRefusesAggregation) {
  IClassFactory* f = COvalith::classFactory();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IOvalith, &a), S_OK);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IDispatch, &b), S_OK);
  // This compares the raw pointers, so both interfaces must also sit at the same address within
  // the object.
  EXPECT_EQ(static_cast<IUnknown*>(a), static_cast<IUnknown*>(b)) << "every activation gets the same object";
  // A non-null start value shows that the refusal itself clears the output.
  void* c = reinterpret_cast<void*>(0x1);
  // IID_IUnknown is the one interface an aggregating caller may ask for, so the refusal is due to
  // the outer object and not to the requested id.
  EXPECT_EQ(f->CreateInstance(static_cast<IUnknown*>(a), IID_IUnknown, &c), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &c), E_NOINTERFACE);
  // Each successful CreateInstance handed over one reference; the two refused calls gave none to
  // release.
  static_cast<IUnknown*>(a)->Release();
  static_cast<IUnknown*>(b)->Release();
}

// Where the system counts clients by their connections (Windows), the object's strong connections are
// the server's count: a weak one is not, a stray release takes no other holder's count, and an
// activation leaves nothing behind.
TEST_F(OvalithTest, StrongConnectionsAloneHoldTheServer) {
  IClassFactory* f = COvalith::classFactory();
  // The count is shared by the whole process, and the absolute numbers in the steps below hold
  // only from zero.
  ASSERT_EQ(ovl::com::serverProcessCount(), 0u);
  void* obj = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IOvalith, &obj), S_OK);
  EXPECT_EQ(ovl::com::serverProcessCount(), 0u) << "the activation's own hold is given back";
  void* e = nullptr;
  ASSERT_EQ(static_cast<IUnknown*>(obj)->QueryInterface(IID_IExternalConnection, &e), S_OK);
  auto* ext = static_cast<IExternalConnection*>(e);
  ASSERT_EQ(f->LockServer(TRUE), S_OK);  // another holder's count
  struct Step {
    const char* what;
    bool add;
    DWORD kind;
    ULONG count;  // the server's count after the step
  };
  // The lock makes the count 1 before the first step. Two strong connections raise it to 3, the
  // weak one changes nothing either way, and the two strong releases bring it back to 1. The stray
  // release must leave that 1 alone, since it belongs to the lock and at zero the server would
  // count as unused.
  for (const Step& s : {Step{"strong", true, EXTCONN_STRONG, 2}, Step{"weak", true, EXTCONN_WEAK, 2},
                        Step{"second strong", true, EXTCONN_STRONG, 3}, Step{"weak gone", false, EXTCONN_WEAK, 3},
                        Step{"strong gone", false, EXTCONN_STRONG, 2}, Step{"last strong gone", false, EXTCONN_STRONG, 1},
                        Step{"stray release", false, EXTCONN_STRONG, 1}}) {
    SCOPED_TRACE(s.what);
    if (s.add)
      ext->AddConnection(s.kind, 0);
    else
      ext->ReleaseConnection(s.kind, 0, TRUE);
    EXPECT_EQ(ovl::com::serverProcessCount(), s.count);
  }
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(ovl::com::serverProcessCount(), 0u);
  ext->Release();
  static_cast<IUnknown*>(obj)->Release();
}

TEST_F(OvalithTest, NamesMapToDispidsOneToSeven) {
  auto host = std::make_shared<TraceHost>(recording());
  auto* o = new COvalith(host);
  o->AddRef();
  // Case is ignored, but a name must match in full, so "init" finds nothing. Release exists on the
  // object as a COM method, yet it is not a name for dispatch.
  const std::pair<const char16_t*, DISPID> names[] = {
      {u"initService", 1},  {u"logAppEvent", 2}, {u"logAppAction", 3}, {u"logAppActionCount", 4},
      {u"logAppTrace", 5},  {u"notifyAppHB", 6}, {u"getAppFilter", 7}, {u"INITSERVICE", 1},
      {u"getappfilter", 7}, {u"init", DISPID_UNKNOWN}, {u"Release", DISPID_UNKNOWN},
  };
  for (auto& [name, id] : names) {
    std::u16string n = name;
    LPOLESTR p = n.data();
    // Zero is not among the expected ids, so the call has to write the output even for an unknown
    // name, where it stores DISPID_UNKNOWN.
    DISPID got = 0;
    EXPECT_EQ(o->GetIDsOfNames(IID_NULL, &p, 1, 0, &got), id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK);
    EXPECT_EQ(got, id);
  }
  // The interface parameter is reserved and must be IID_NULL; even the object's own interface id
  // is refused.
  IID other = IID_IOvalith;
  std::u16string n = u"initService";
  LPOLESTR p = n.data();
  DISPID got;
  EXPECT_EQ(o->GetIDsOfNames(other, &p, 1, 0, &got), DISP_E_UNKNOWNINTERFACE);
  o->Release();
}

TEST_F(OvalithTest, InvokeCallsTheMethods) {
  auto host = std::make_shared<TraceHost>(recording());
  host->startEngine();
  auto* o = new COvalith(host);
  o->AddRef();
  // The VARIANTs below only borrow these strings. Calling VariantClear on them would free each
  // string a second time when its B goes out of scope.
  B name(u"M"), ver(u"1"), act(u"a"), data(u"d");
  LONG h = 0;
  // Dispatch arguments are stored last to first: v[2] is the name, v[1] the version and v[0] the
  // handle, passed by reference so that the call can write h.
  VARIANT v[3];
  VariantInit(&v[0]);
  v[0].vt = VT_I4 | VT_BYREF;
  v[0].plVal = &h;
  VariantInit(&v[1]);
  v[1].vt = VT_BSTR;
  v[1].bstrVal = ver.s;
  VariantInit(&v[2]);
  v[2].vt = VT_BSTR;
  v[2].bstrVal = name.s;
  DISPPARAMS p{v, nullptr, 3, 0};
  ASSERT_EQ(o->Invoke(DISPID_initService, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_TRUE(host->isKnownHandle(h));

  // Reversed again: e[1] holds the handle and e[0] the event type 3.
  VARIANT e[2];
  VariantInit(&e[0]);
  e[0].vt = VT_I4;
  e[0].lVal = 3;
  VariantInit(&e[1]);
  e[1].vt = VT_I4;
  e[1].lVal = h;
  DISPPARAMS pe{e, nullptr, 2, 0};
  EXPECT_EQ(o->Invoke(DISPID_logAppEvent, IID_NULL, 0, DISPATCH_METHOD, &pe, nullptr, nullptr, nullptr), S_OK);
  // Starts at a value other than the 0 expected below, so that a call has to write it.
  UINT argErr = 9;
  DISPPARAMS wrongCount{e, nullptr, 1, 0};
  EXPECT_EQ(o->Invoke(DISPID_logAppEvent, IID_NULL, 0, DISPATCH_METHOD, &wrongCount, nullptr, nullptr, &argErr),
            DISP_E_BADPARAMCOUNT);
  // Only the event type is turned into a string. The reported position counts in the stored array,
  // so the last argument of the method is index 0.
  e[0].vt = VT_BSTR;
  e[0].bstrVal = data.s;
  EXPECT_EQ(o->Invoke(DISPID_logAppEvent, IID_NULL, 0, DISPATCH_METHOD, &pe, nullptr, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  // pe still holds the mismatched string, so this also shows that an unknown id is reported ahead
  // of a wrong argument type.
  EXPECT_EQ(o->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &pe, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

  // Both outputs start with values the method must replace: the filter becomes null and the result
  // 0.
  BSTR filter = reinterpret_cast<BSTR>(0x1);
  LONG result = 5;
  VARIANT f[3];
  VariantInit(&f[0]);
  f[0].vt = VT_I4 | VT_BYREF;
  f[0].plVal = &result;
  VariantInit(&f[1]);
  f[1].vt = VT_BSTR | VT_BYREF;
  f[1].pbstrVal = &filter;
  VariantInit(&f[2]);
  f[2].vt = VT_I4;
  f[2].lVal = h;
  DISPPARAMS pf{f, nullptr, 3, 0};
  EXPECT_EQ(o->Invoke(DISPID_getAppFilter, IID_NULL, 0, DISPATCH_METHOD, &pf, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(filter, nullptr);
  EXPECT_EQ(result, 0);
  // Only initService and the one valid event reach the engine; the refused calls and getAppFilter
  // leave no record.
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].op, "logEvent");
  EXPECT_EQ(c[1].n, 3);
  o->Release();
  host->stopEngine();
}

TEST_F(OvalithTest, WithoutAHostTheObjectAnswersSFalse) {
  auto* o = new COvalith(nullptr);
  o->AddRef();
  B s(u"x");
  LONG h = 0;
  EXPECT_EQ(o->initService(s.s, s.s, &h), S_FALSE);
  EXPECT_EQ(o->logAppEvent(1, 3), S_FALSE);
  // Unlike the calls above, a trace is answered S_OK even with no host.
  EXPECT_EQ(o->logAppTrace(1, s.s), S_OK);
  o->Release();
}

// The road of a report: an application client in this process reaches the class object through the
// stand-in's socket, as another process would.
TEST_F(OvalithTest, ClientsInBothModesReachTheEngineThroughTheClassObject) {
  ASSERT_NO_FATAL_FAILURE(registerClass());
  auto host = TraceHost::create();
  host->startEngine();
  DWORD cookie = 0;
  // Suspended registration keeps clients out until CoResumeClassObjects opens the class.
  ASSERT_EQ(CoRegisterClassObject(CLSID_Ovalith, COvalith::classFactory(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  // Both modes report to the same host and database, so the totals checked at the end cover two
  // rounds.
  for (auto mode : {ovl::client::OvalithClient::Mode::Interface, ovl::client::OvalithClient::Mode::Dispatch}) {
    ovl::client::OvalithClient client;
    ASSERT_EQ(client.connect(mode), S_OK);
    LONG h = 0;
    ASSERT_EQ(client.initService("M", "", &h), S_OK);
    EXPECT_EQ(client.logAppEvent(h, 3), S_OK);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(client.logAppAction(h, "act", "data " + std::to_string(i)), S_OK);
    EXPECT_EQ(client.logAppActionCount(h, "cnt", 5), S_OK);
    EXPECT_EQ(client.notifyAppHB(h), S_OK);
    EXPECT_EQ(client.logAppTrace(h, "t"), S_OK);
    std::string data = "x";
    LONG result = 3;
    EXPECT_EQ(client.getAppFilter(h, &data, &result), S_OK);
    EXPECT_EQ(data, "");
    EXPECT_EQ(result, 0);
    // No application holds handle 42. The client still gets S_OK, and the dropped event shows only
    // in the log line checked at the end.
    EXPECT_EQ(client.logAppEvent(42, 3), S_OK);
  }
  // The singleton stays with the factory; the count of client references is back to zero.
  EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0; }));
  // The rows below are read without further waiting, so they rely on the stop having written
  // everything reported before it.
  host->stopEngine();
  {
    // The class object is still registered, so connecting works and only the call reports the
    // stopped engine. The block releases this client before the class is revoked and COM is shut
    // down.
    ovl::client::OvalithClient late;
    ASSERT_EQ(late.connect(), S_OK);
    LONG h = -1;
    EXPECT_EQ(late.initService("M", "", &h), S_FALSE) << "after the stop";
    // A refused registration must leave the caller's handle as it was.
    EXPECT_EQ(h, -1);
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
  // Each mode stores ten actions and one action count, 11 rows, so two modes make 22.
  EXPECT_EQ(rows("select count(*) from \"TQAA\"")[0][0], "22");
  // Each mode sends two events, but the one for handle 42 is not stored, which leaves two rows and
  // not four.
  auto ev = rows("select type, name from EventTbl");
  ASSERT_EQ(ev.size(), 2u) << "one start event per mode";
  for (auto& row : ev) {
    EXPECT_EQ(row[0], "3");
    EXPECT_EQ(row[1], "M");
  }
  EXPECT_NE(log().find("M Started."), std::string::npos);
  EXPECT_NE(log().find("Drop Event [3],AppId [42] Not Found."), std::string::npos);
}

// IOvalithStatus beside IOvalith, reached in both modes through the class object: with no APP
// strategy since the engine started the answer is "unknown" (2), and S_FALSE once the engine stops.
TEST_F(OvalithTest, QueryAppCollectionAnswersInBothModes) {
  ASSERT_NO_FATAL_FAILURE(registerClass());
  auto host = TraceHost::create();
  host->startEngine();
  DWORD cookie = 0;
  // Registered without the suspended flag, so clients may connect at once and no resume is needed.
  ASSERT_EQ(CoRegisterClassObject(CLSID_Ovalith, COvalith::classFactory(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  for (auto mode : {ovl::client::OvalithClient::Mode::Interface, ovl::client::OvalithClient::Mode::Dispatch}) {
    ovl::client::OvalithClient client;
    ASSERT_EQ(client.connect(mode), S_OK);
    LONG state = -1;
    EXPECT_EQ(client.queryAppCollection("M", &state), S_OK);
    EXPECT_EQ(state, 2);
  }
  host->stopEngine();
  {
    ovl::client::OvalithClient late;
    ASSERT_EQ(late.connect(), S_OK);
    LONG state = -1;
    EXPECT_EQ(late.queryAppCollection("M", &state), S_FALSE);
    // Here the output is written even with S_FALSE: a stopped engine also means "unknown", whereas
    // initService leaves its handle untouched.
    EXPECT_EQ(state, 2);
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
}

namespace {

// The class object of a service from before IOvalithStatus: IOvalith's dispatch and nothing else.
class OlderOvalith final : public IDispatch, public IClassFactory {
 public:
  // Both bases bring their own IUnknown, so IUnknown is always answered through IDispatch to keep
  // one identity. IOvalith gets that same pointer, which means only the IDispatch methods can be
  // called through it. Any other id, the status interface included, is refused.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IClassFactory)
      *ppv = static_cast<IClassFactory*>(this);
    else if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOvalith)
      *ppv = static_cast<IDispatch*>(this);
    // No reference is added, because the counts of this static object are constants.
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // a static object
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  // Names are looked up in the real IOvalith description, so the seven reports resolve as usual
  // while the status method is not among them.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    return ovl::com::dispGetIDsOfNames(ovalithInterfaceInfo(), names, n, ids);
  }
  // The helper checks the id and the arguments against that same description, then runs a callback
  // that accepts the call and does nothing. A well-formed report thus gets S_OK, and an id outside
  // the description gets DISP_E_MEMBERNOTFOUND.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO*,
                                   UINT* argErr) override {
    return ovl::com::dispInvoke(ovalithInterfaceInfo(), id, flags, p, r, argErr,
                                [](const ovl::com::MethodInfo&, const ovl::com::DispArgs&) { return S_OK; });
  }
  // The object is its own factory: an activation returns another interface of the same static
  // object.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// A client of this version and a service from before the status interface: the reports go on, and
// the new question is answered "the service does not know that method".
TEST_F(OvalithTest, AnOlderServiceAnswersTheStatusCallMemberNotFound) {
  ASSERT_NO_FATAL_FAILURE(registerClass());
  // Static, so that it outlives the registration and any reference still released late; its
  // Release never frees it.
  static OlderOvalith older;
  DWORD cookie = 0;
  // The cast picks one of the two IUnknown bases, as the plain conversion would be ambiguous.
  ASSERT_EQ(CoRegisterClassObject(CLSID_Ovalith, static_cast<IClassFactory*>(&older), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  for (auto mode : {ovl::client::OvalithClient::Mode::Interface, ovl::client::OvalithClient::Mode::Dispatch}) {
    ovl::client::OvalithClient client;
    ASSERT_EQ(client.connect(mode), S_OK);
    // Handle 1 was never handed out here; the older object accepts any well-formed report.
    EXPECT_EQ(client.logAppEvent(1, 3), S_OK);
    LONG state = -1;
    // Both modes must give the same code, although one asks for an interface and the other for a
    // name, and the caller's state must stay at -1.
    EXPECT_EQ(client.queryAppCollection("M", &state), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(state, -1);
  }
  CoRevokeClassObject(cookie);
  CoUninitialize();
}
