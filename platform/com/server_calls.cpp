// The calls a local server's connections carry: creation, name look-ups, invocations, releases.
#include <sys/socket.h>

#include <cerrno>

#include "platform/com/server_internal.h"

namespace ovl::com::detail::server {

namespace {
// The connection whose call this thread serves, for queryCaller.
thread_local const Conn* t_serving = nullptr;
// Restores the earlier connection instead of null, so a call served inside another on the same
// thread leaves the outer caller's identity in place.
struct Serving {
  explicit Serving(const Conn& c) : before(t_serving) { t_serving = &c; }
  ~Serving() { t_serving = before; }
  const Conn* before;
};
}  // namespace

// Returns false outside a served call. If the groups cannot be read, it still returns true with an
// empty group list.
bool caller(CallerIdentity& who) {
  const Conn* c = t_serving;
  if (!c) return false;
  who.uid = c->uid;
  who.gid = c->gid;
  who.pid = c->pid;
  who.groups.clear();
  // The supplementary groups the client had when it connected.
  std::vector<gid_t> groups(64);
  socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(c->fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
  if (rc != 0 && errno == ERANGE) {
    // On ERANGE the kernel has put the needed size in len: for 100 groups that is 400 bytes with
    // 4-byte ids, so the list grows to 100 entries and the query is repeated.
    groups.resize(len / sizeof(gid_t));
    rc = ::getsockopt(c->fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
  }
  if (rc == 0) who.groups.assign(groups.begin(), groups.begin() + len / sizeof(gid_t));
  return true;
}

// Serves one request from start to reply. The shared pointer keeps the connection alive meanwhile,
// and the Serving guard lets the called object ask who its caller is.
void Runtime::handle(const std::shared_ptr<Conn>& c, wire::Message m, bool inlined) {
  Serving serving(*c);
  wire::Message rep;
  rep.callId = m.callId;
  switch (m.type) {
    case wire::MsgType::CreateRequest: doCreate(*c, m, rep); break;
    case wire::MsgType::NamesRequest: doNames(*c, m, rep); break;
    case wire::MsgType::InvokeRequest: doInvoke(*c, m, rep); break;
    case wire::MsgType::ReleaseRequest: doRelease(*c, m, rep); break;
    default: break;
  }
  reply(*c, rep);
  // fetch_sub returns the count before the subtraction, so a value at the limit means this call
  // was the one holding the connection at it, and reading may now go on.
  int before = c->inflight.fetch_sub(1);
  // A pool thread tells the loop when the connection may be read again or has bytes to write.
  if (!inlined && (before >= kMaxInflightPerConnection || c->pendingOut.load() || c->broken)) c->loop->wake();
}

// Sends at once what the socket takes; the rest waits for the connection's loop, so that no
// thread ever waits on a client that does not read.

void Runtime::doCreate(Conn& c, const wire::Message& req, wire::Message& rep) {
  // Creation has three stages: choose the factory and raise the server count under mu_, create the
  // object with no lock held, then store it in the connection's table under objMu. A failure in
  // the later stages must give the count back.
  rep.type = wire::MsgType::CreateReply;
  IClassFactory* f = nullptr;
  HRESULT hr = S_OK;
  ULONG before = 0, after = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    ClassEntry* found = nullptr;
    for (auto& e : classes_)
      if (e.clsid == req.clsid && (e.ctx & CLSCTX_LOCAL_SERVER)) found = &e;
    // A connection serves just the class whose socket it came through. Another registered class is
    // refused as unavailable, while one no longer registered is reported as a stopping server.
    if (!found || !(req.clsid == c.clsid)) {
      hr = found ? CLASS_E_CLASSNOTAVAILABLE : CO_E_SERVER_STOPPING;
    } else if (found->suspended || (singleUse(found->flags) && found->usedOnce)) {
      hr = CO_E_SERVER_STOPPING;
    } else {
      // Marked under the lock, so two simultaneous requests cannot both get a single-use class.
      if (singleUse(found->flags)) found->usedOnce = true;
      f = found->factory;
      f->AddRef();
      before = count_;
      // Counted before the object exists. Otherwise suspendIfIdle could see zero and suspend the
      // classes while CreateInstance is still running.
      after = ++count_;
    }
  }
  if (!f) {
    rep.hr = hr;
    return;
  }
  notifyCount(before, after);
  void* obj = nullptr;
  // Runs without mu_, since the factory is foreign code that may take long or call the runtime;
  // the reference added above keeps it alive if the class is revoked meanwhile.
  hr = f->CreateInstance(nullptr, req.iid, &obj);
  f->Release();
  if (FAILED(hr) || !obj) {
    release();
    rep.hr = FAILED(hr) ? hr : E_NOINTERFACE;
    return;
  }
  Exported ex;
  ex.unk = static_cast<IUnknown*>(obj);
  void* d = nullptr;
  // An object without IDispatch is still exported. It can be released, but name look-ups and
  // invocations on it get E_NOINTERFACE.
  if (SUCCEEDED(ex.unk->QueryInterface(IID_IDispatch, &d))) ex.disp = static_cast<IDispatch*>(d);
  bool kept = false;
  {
    std::lock_guard<std::mutex> g(c.objMu);
    // The connection may have closed while the object was being made. dropObjects has then already
    // emptied the table, and an object added now would not be released by it.
    if (!c.closed && c.objects.size() < limits().maxObjectsPerConnection) {
      rep.object = c.nextObject++;
      c.objects[rep.object] = ex;
      c.objectCount.fetch_add(1);
      kept = true;
    }
  }
  if (!kept) {
    if (ex.disp) ex.disp->Release();
    ex.unk->Release();
    release();
    rep.hr = c.closed ? RPC_E_DISCONNECTED : E_OUTOFMEMORY;
    return;
  }
  rep.hr = S_OK;
}

// The reference is added under the lock, so a release request served by another thread cannot
// destroy the object during the call. The caller must release it; hr is written only on failure.
IDispatch* Runtime::dispatchOf(Conn& c, std::uint32_t object, HRESULT& hr) {
  std::lock_guard<std::mutex> g(c.objMu);
  auto it = c.objects.find(object);
  if (it == c.objects.end()) {
    hr = CO_E_OBJNOTCONNECTED;
    return nullptr;
  }
  IDispatch* disp = it->second.disp;
  if (!disp) {
    hr = E_NOINTERFACE;
    return nullptr;
  }
  disp->AddRef();
  return disp;
}

void Runtime::doNames(Conn& c, const wire::Message& req, wire::Message& rep) {
  rep.type = wire::MsgType::NamesReply;
  IDispatch* disp = dispatchOf(c, req.object, rep.hr);
  if (!disp) return;
  // Copied because GetIDsOfNames takes pointers to writable characters and the request is const.
  // The pointers stay valid as the list is not changed afterwards.
  std::vector<std::u16string> names = req.names;
  std::vector<LPOLESTR> ptrs;
  for (auto& n : names) ptrs.push_back(n.data());
  // Filled in beforehand, so a name the object leaves unanswered goes back as DISPID_UNKNOWN.
  rep.dispids.assign(names.size(), DISPID_UNKNOWN);
  rep.hr = disp->GetIDsOfNames(IID_NULL, ptrs.data(), static_cast<UINT>(ptrs.size()), 0, rep.dispids.data());
  disp->Release();
}

// Turns the request's arguments into variants, calls the object, and copies output values and
// result into the reply. Everything allocated on the way is freed at the end, on the failure paths
// after the object is found too.
void Runtime::doInvoke(Conn& c, const wire::Message& req, wire::Message& rep) {
  rep.type = wire::MsgType::InvokeReply;
  IDispatch* disp = dispatchOf(c, req.object, rep.hr);
  if (!disp) return;
  const std::size_t n = req.args.size();
  // The elements start zeroed, which is VT_EMPTY. If the loop below stops early, clearing the
  // variants it did not reach is harmless.
  std::vector<VARIANT> vars(n);
  // Output arguments point into these three lists, so they get their full size now and must not
  // grow before the call returns.
  std::vector<LONG> longs(n, 0);
  std::vector<short> shorts(n, 0);
  std::vector<BSTR> strs(n, nullptr);
  HRESULT hr = S_OK;
  for (std::size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    const wire::Arg& a = req.args[i];
    // DISPPARAMS wants the arguments reversed: with 3 of them, the first goes to vars[2] and the
    // last to vars[0].
    VARIANT& v = vars[n - 1 - i];
    VariantInit(&v);
    VARTYPE vt = a.value.vt;
    if (a.dir == wire::ArgDir::In) {
      v.vt = vt;
      switch (vt) {
        case VT_I4: v.lVal = a.value.i4; break;
        case VT_I2: v.iVal = static_cast<short>(a.value.i4); break;
        // VARIANT_TRUE is -1, so a nonzero value from the wire, such as 1, is normalized.
        case VT_BOOL: v.boolVal = a.value.i4 ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_UI4: v.ulVal = static_cast<ULONG>(a.value.i4); break;
        case VT_ERROR: v.scode = a.value.i4; break;
        case VT_BSTR:
          v.bstrVal = a.value.nullString
                          ? nullptr
                          : SysAllocStringLen(a.value.str.data(), static_cast<UINT>(a.value.str.size()));
          if (!a.value.nullString && !v.bstrVal) hr = E_OUTOFMEMORY;
          break;
        default: break;
      }
    } else {
      // A 32-bit integer gives 3 | 0x4000 = 0x4003, which tells the object to write through the
      // pointer.
      v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
      switch (vt) {
        case VT_I4: case VT_UI4: case VT_ERROR: v.plVal = &longs[i]; break;
        case VT_I2: case VT_BOOL: v.piVal = &shorts[i]; break;
        case VT_BSTR: v.pbstrVal = &strs[i]; break;
        // The position is reported in the reversed order Invoke itself uses: with 3 arguments, a
        // bad first one gives 2.
        default: hr = DISP_E_BADVARTYPE; rep.argErr = static_cast<std::uint32_t>(n - 1 - i); break;
      }
    }
  }
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ex{};
  UINT argErr = 0;
  if (SUCCEEDED(hr)) {
    DISPPARAMS dp{n ? vars.data() : nullptr, nullptr, static_cast<UINT>(n), 0};
    hr = disp->Invoke(req.dispid, IID_NULL, 0, req.flags, &dp, &result, &ex, &argErr);
    rep.argErr = argErr;
    // Outputs are copied even when Invoke reported a failure. The index sent is the one in the
    // request's order, not the reversed one.
    for (std::size_t i = 0; i < n; ++i) {
      const wire::Arg& a = req.args[i];
      if (a.dir != wire::ArgDir::Out) continue;
      wire::OutValue o;
      o.index = static_cast<std::uint16_t>(i);
      o.value.vt = a.value.vt;
      if (a.value.vt == VT_BSTR) {
        o.value.nullString = strs[i] == nullptr;
        // The length comes from the BSTR's prefix, so zeros inside the text survive.
        if (strs[i]) o.value.str.assign(strs[i], SysStringLen(strs[i]));
      } else if (a.value.vt == VT_I2 || a.value.vt == VT_BOOL) {
        o.value.i4 = shorts[i];
      } else {
        o.value.i4 = longs[i];
      }
      rep.outs.push_back(std::move(o));
    }
    switch (result.vt) {
      // The three types share the same 32 bits of the union, so lVal reads each of them.
      case VT_I4: case VT_UI4: case VT_ERROR: rep.result.vt = result.vt; rep.result.i4 = result.lVal; break;
      case VT_I2: rep.result.vt = VT_I2; rep.result.i4 = result.iVal; break;
      case VT_BOOL: rep.result.vt = VT_BOOL; rep.result.i4 = result.boolVal; break;
      case VT_BSTR:
        rep.result.vt = VT_BSTR;
        rep.result.nullString = result.bstrVal == nullptr;
        if (result.bstrVal) rep.result.str.assign(result.bstrVal, SysStringLen(result.bstrVal));
        break;
      default: break;
    }
  }
  rep.hr = hr;
  // By-reference variants own nothing. Their strings sit in strs and are freed once from there.
  for (auto& v : vars)
    if (!(v.vt & VT_BYREF)) VariantClear(&v);
  for (BSTR s : strs) SysFreeString(s);
  VariantClear(&result);
  // The exception texts belong to the caller of Invoke, so they are freed here. They start null,
  // which SysFreeString accepts.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  disp->Release();
}

void Runtime::doRelease(Conn& c, const wire::Message& req, wire::Message& rep) {
  rep.type = wire::MsgType::ReleaseReply;
  Exported ex;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(c.objMu);
    auto it = c.objects.find(req.object);
    if (it != c.objects.end()) {
      ex = it->second;
      // Taken out of the table under the lock but released after it, as the object's destructor
      // may run lengthy code. A second request for the same number finds nothing and gets
      // CO_E_OBJNOTCONNECTED.
      c.objects.erase(it);
      c.objectCount.fetch_sub(1);
      found = true;
    }
  }
  if (!found) {
    rep.hr = CO_E_OBJNOTCONNECTED;
    return;
  }
  if (ex.disp) ex.disp->Release();
  ex.unk->Release();
  // Gives back the server count doCreate took for this object; if it was the last, the count hook
  // is told.
  release();
  rep.hr = S_OK;
}

// Setting closed and emptying the table in one locked step means that a creation still running
// either stored its object in time to be released here, or sees closed and releases it itself. A
// repeated call finds an empty table.
void Runtime::dropObjects(Conn& c) {
  std::map<std::uint32_t, Exported> objects;
  {
    std::lock_guard<std::mutex> g(c.objMu);
    c.closed = true;
    objects.swap(c.objects);
    c.objectCount.store(0);
  }
  for (auto& [id, ex] : objects) {
    if (ex.disp) ex.disp->Release();
    ex.unk->Release();
    release();
  }
}

}  // namespace ovl::com::detail::server

bool ovl::com::queryCaller(CallerIdentity& who) { return detail::server::caller(who); }
