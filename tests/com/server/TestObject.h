// A small dispatch object for the COM tests, served in the test process and by com_test_server.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/com.h"

namespace comtest {

// {5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E14}
constexpr CLSID CLSID_TestCalc = {0x5E1D7C2A, 0x9B3F, 0x4A6E, {0x8D, 0x21, 0x7F, 0x0C, 0x3B, 0x5A, 0x9E, 0x14}};
// {0B7E4F19-2C6D-4E8A-A3F5-91D2C7B8E036}
constexpr CLSID CLSID_TestOther = {0x0B7E4F19, 0x2C6D, 0x4E8A, {0xA3, 0xF5, 0x91, 0xD2, 0xC7, 0xB8, 0xE0, 0x36}};
// {C4A2E6B8-1F3D-4B5E-9A7C-2D4F6E8A0B1C}
constexpr IID IID_ITestOpaque = {0xC4A2E6B8, 0x1F3D, 0x4B5E, {0x9A, 0x7C, 0x2D, 0x4F, 0x6E, 0x8A, 0x0B, 0x1C}};

// These ids join the name table in calcInfo() to the switch in TestCalc::Invoke. An id that has a
// table entry but no case in the switch ends in DISP_E_MEMBERNOTFOUND.
enum : DISPID {
  DISPID_Add = 1,
  DISPID_Echo = 2,
  DISPID_Pid = 3,
  DISPID_Sleep = 4,
  DISPID_MaxConcurrent = 5,
  DISPID_Gate = 6,
  DISPID_Caller = 7,
};

// The position of a parameter in its list is the index Invoke reads or writes: for Add, a and b
// are 0 and 1 and sum is 2. Reordering a list therefore means changing the matching case too. Name
// lookup and dispatch both use this one table, which is built on the first call.
inline const ovl::com::InterfaceInfo& calcInfo() {
  using ovl::com::ParamDir;
  static const ovl::com::InterfaceInfo info{
      "ITestCalc",
      GUID_NULL,
      {
          {"Add", DISPID_Add, {{"a", VT_I4, ParamDir::In}, {"b", VT_I4, ParamDir::In}, {"sum", VT_I4, ParamDir::Out}}},
          {"Echo", DISPID_Echo, {{"text", VT_BSTR, ParamDir::In}, {"copy", VT_BSTR, ParamDir::Out}}},
          {"Pid", DISPID_Pid, {{"pid", VT_I4, ParamDir::Out}}},
          {"Sleep", DISPID_Sleep, {{"ms", VT_I4, ParamDir::In}}},
          {"MaxConcurrent", DISPID_MaxConcurrent, {{"n", VT_I4, ParamDir::Out}}},
          {"Gate", DISPID_Gate, {}},
          {"Caller", DISPID_Caller, {{"uid", VT_I4, ParamDir::Out}, {"pid", VT_I4, ParamDir::Out}}},
      }};
  return info;
}

// Shared by every object of the process.
struct CalcStats {
  std::atomic<int> live{0};
  // Sleep calls that have entered and not yet finished; the other methods do not count here.
  std::atomic<int> inflight{0};
  // The highest inflight value seen. Nothing in this header lowers it, so it covers the whole life
  // of the process.
  std::atomic<int> maxInflight{0};
  std::atomic<int> adds{0};          // Add calls served
  std::atomic<int> addsAtCreate{0};  // adds when the last object was created
  // Gate blocks its caller until the gate opens.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  // Guarded by gateMu, like gateOpen.
  int atGate = 0;
  // The flag changes under the mutex, so a caller that has just found the gate closed cannot miss
  // the notification before it sleeps. Each woken caller tests the flag again, so closing the gate
  // right after opening it can leave some of them waiting.
  void openGate(bool open) {
    {
      std::lock_guard<std::mutex> g(gateMu);
      gateOpen = open;
    }
    gateCv.notify_all();
  }
  // Callers inside Gate give up gateMu while they wait, so this returns even when all of them are
  // blocked.
  int waitingAtGate() {
    std::lock_guard<std::mutex> g(gateMu);
    return atGate;
  }
};
// A static inside an inline function is one object for the whole program, whichever source files
// include this header.
inline CalcStats& stats() {
  static CalcStats s;
  return s;
}

// An object starts with one reference, held by whoever created it, and deletes itself when the
// last is released, so it has to be made with new. Its counters and the gate live in stats(), not
// in the object, so calls on different objects affect each other.
class TestCalc final : public IDispatch {
 public:
  TestCalc() { ++stats().live; }
  virtual ~TestCalc() { --stats().live; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IID_ITestOpaque gets the plain IDispatch pointer: the object admits to the interface but has
    // no methods of its own for it.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestOpaque) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local because refs_ no longer exists after the delete. The
    // decrement is atomic, so only one of several releasing threads sees 0.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override {
    *p = 0;
    return S_OK;
  }
  // GetTypeInfoCount reports 0, so every index is out of range.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    return ovl::com::dispGetIDsOfNames(calcInfo(), names, n, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO*,
                                   UINT* argErr) override {
    return ovl::com::dispInvoke(calcInfo(), id, flags, p, r, argErr,
                                [](const ovl::com::MethodInfo& m, const ovl::com::DispArgs& a) -> HRESULT {
                                  switch (m.dispid) {
                                    case DISPID_Add:
                                      *a.outI4(2) = a.i4(0) + a.i4(1);
                                      ++stats().adds;
                                      return S_OK;
                                    case DISPID_Gate: {
                                      std::unique_lock<std::mutex> g(stats().gateMu);
                                      ++stats().atGate;
                                      // The wait releases gateMu, so further callers can enter and
                                      // be counted and openGate can take the lock. If the gate is
                                      // already open, the caller passes without blocking.
                                      stats().gateCv.wait(g, [] { return stats().gateOpen; });
                                      --stats().atGate;
                                      return S_OK;
                                    }
                                    case DISPID_Echo: {
                                      // Copying by SysStringLen keeps null characters inside the
                                      // text. A null text gives a null copy and S_FALSE.
                                      BSTR s = a.str(0);
                                      *a.outStr(1) = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
                                      return s ? S_OK : S_FALSE;
                                    }
                                    case DISPID_Pid: *a.outI4(0) = static_cast<LONG>(::getpid()); return S_OK;
                                    case DISPID_Sleep: {
                                      int now = ++stats().inflight;
                                      int seen = stats().maxInflight.load();
                                      // A failed exchange reloads seen, so the loop ends once this
                                      // value is stored or a value at least as high is there. With
                                      // now 3 and seen 2, another thread storing 4 makes the
                                      // exchange fail, seen becomes 4 and the loop stops.
                                      while (now > seen && !stats().maxInflight.compare_exchange_weak(seen, now)) {
                                      }
                                      std::this_thread::sleep_for(std::chrono::milliseconds(a.i4(0)));
                                      --stats().inflight;
                                      return S_OK;
                                    }
                                    case DISPID_MaxConcurrent: *a.outI4(0) = stats().maxInflight.load(); return S_OK;
                                    case DISPID_Caller: {
                                      ovl::com::CallerIdentity who;
                                      if (!ovl::com::queryCaller(who)) return E_UNEXPECTED;
                                      *a.outI4(0) = static_cast<LONG>(who.uid);
                                      *a.outI4(1) = static_cast<LONG>(who.pid);
                                      return S_OK;
                                    }
                                  }
                                  return DISP_E_MEMBERNOTFOUND;
                                });
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class TestCalcFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      AddRef();
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Reaching zero deletes nothing here, unlike in TestCalc.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack or statically
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The snapshot lets a reader subtract: with 5 adds before the creation and 7 now, 2 were
    // served since.
    stats().addsAtCreate = stats().adds.load();
    auto* o = new TestCalc();
    // On success the object briefly has two references, and the Release leaves the caller's one.
    // For an unsupported interface the Release drops the only one and destroys the object, and ppv
    // stays null.
    HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // A lock counts as a use of the server process, so each needs its unlock before the process
    // can count as idle.
    if (lock)
      CoAddRefServerProcess();
    else
      CoReleaseServerProcess();
    return S_OK;
  }
  ULONG refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace comtest
