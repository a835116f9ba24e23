// The client side: activation of local servers and the proxies that carry calls to them.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/com/comimpl.h"
#include "platform/com/wire.h"
#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"

namespace ovl::com {

namespace {
// Gets a client its objects: an in-process class is used when there is one, else the class's Unix
// socket is connected, with a server started if nobody answers, and tried again until a deadline.
// The create request opens a Channel, and the object number in the reply is wrapped in a
// DispatchProxy that turns IDispatch calls into request and reply frames. Proxies share ownership
// of their Channel, so the socket closes after the last one has released its object. Interfaces
// beyond IUnknown and IDispatch need a factory registered by interface id before they are asked
// for.
std::mutex g_proxyLock;
std::map<GUID, ProxyFactory> g_proxies;
// Hands out the IDispatch pointer itself with a reference for the caller. It can be held and
// passed around as the registered interface, but only IDispatch methods may be called through it.
IUnknown* opaqueProxy(IDispatch* d) {
  d->AddRef();
  return d;
}
}  // namespace

// Registering an interface id again replaces its earlier factory.
void registerProxyFactory(REFIID iid, ProxyFactory factory) {
  std::lock_guard<std::mutex> g(g_proxyLock);
  g_proxies[iid] = factory;
}

void registerOpaqueInterface(REFIID iid) { registerProxyFactory(iid, &opaqueProxy); }

namespace detail {

// The factory runs after the lock is released, so it may register or look up other factories
// without deadlocking on the non-recursive mutex. Null when none is registered, which
// QueryInterface reports as E_NOINTERFACE.
IUnknown* wrapProxy(REFIID iid, IDispatch* proxy) {
  ProxyFactory f = nullptr;
  {
    std::lock_guard<std::mutex> g(g_proxyLock);
    auto it = g_proxies.find(iid);
    if (it != g_proxies.end()) f = it->second;
  }
  return f ? f(proxy) : nullptr;
}

namespace {

// Owns the descriptor from construction on and closes it, hence no copies.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() { ::close(fd_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One request and its reply; RPC_E_DISCONNECTED when the server is gone. timeoutMs 0: the limits' call
  // time-out.
  HRESULT call(wire::Message& req, wire::MsgType expect, wire::Message& rep, unsigned timeoutMs = 0);

 private:
  // What the socket holds, looked for without sleeping until spinUntil; then waited for, at most
  // timeoutMs when that is not 0. 0 when the time is up, else what recv gave.
  ssize_t receive(std::uint8_t* buf, std::size_t size, std::chrono::steady_clock::time_point spinUntil,
                  unsigned timeoutMs, bool& timedOut);

  int fd_;
  std::mutex mu_;
  std::uint32_t next_ = 1;
  // Set when requests and replies may no longer line up on the stream. It is not reset, so later
  // calls fail at once and a new connection is needed.
  bool broken_ = false;
  // Bytes received but not yet decoded; a recv may end in the middle of a frame.
  std::vector<std::uint8_t> in_;
};

// The mutex is held from the send to the reply, so calls from several threads go one after another
// and a slow one delays the rest. The returned HRESULT tells about the transport only; the
// server's own verdict is in rep.hr.
HRESULT Channel::call(wire::Message& req, wire::MsgType expect, wire::Message& rep, unsigned timeoutMs) {
  std::lock_guard<std::mutex> g(mu_);
  if (broken_) return RPC_E_DISCONNECTED;
  req.callId = next_++;
  auto bytes = wire::encodeFrame(req);
  // Nothing has been sent at this point, so the channel stays usable and only a call id is spent.
  if (bytes.size() - wire::kHeaderSize > wire::kMaxPayload) return E_INVALIDARG;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take part of the frame, hence the loop. MSG_NOSIGNAL turns a vanished server into
    // an error instead of a SIGPIPE that would end the client.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the frame may be out already, and the server would read the next request as its
      // remainder.
      broken_ = true;
      return RPC_E_DISCONNECTED;
    }
    off += static_cast<std::size_t>(n);
  }
  const Limits lim = limits();
  if (!timeoutMs) timeoutMs = lim.callTimeoutMs;
  // Fixed once per call, after the request is sent, so a reply arriving in pieces does not restart
  // the spinning.
  const auto spinUntil = std::chrono::steady_clock::now() + spinTime(lim.replySpinUs);
  while (true) {
    wire::Message m;
    auto o = wire::decodeFrame(in_.data(), in_.size(), m);
    if (o.status == wire::DecodeStatus::Ok) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(o.consumed));
      // With one call at a time the next frame must answer this request: after sending id 7, a
      // reply with id 6 shows that the two sides are out of step.
      if (m.type != expect || m.callId != req.callId) {
        log(3, "reply out of order from the server; connection dropped");
        broken_ = true;
        return RPC_E_INVALID_DATA;
      }
      rep = std::move(m);
      return S_OK;
    }
    if (o.status == wire::DecodeStatus::Error) {
      log(3, "bad frame from the server (%s); connection dropped", o.error.c_str());
      broken_ = true;
      return RPC_E_INVALID_DATA;
    }
    // Neither Ok nor Error: the frame is incomplete, so more bytes are fetched and decoding is
    // tried again.
    std::uint8_t buf[16384];
    bool timedOut = false;
    ssize_t n = receive(buf, sizeof buf, spinUntil, timeoutMs, timedOut);
    if (n < 0 && errno == EINTR) continue;
    if (timedOut || n <= 0) {
      // A time-out breaks the channel too, because the late reply would otherwise be read as the
      // answer to the next request.
      broken_ = true;
      return RPC_E_DISCONNECTED;
    }
    in_.insert(in_.end(), buf, buf + n);
  }
}

ssize_t Channel::receive(std::uint8_t* buf, std::size_t size, std::chrono::steady_clock::time_point spinUntil,
                         unsigned timeoutMs, bool& timedOut) {
  // Polling without sleep saves a wake-up for quick replies at the price of a busy processor.
  // Data, end of stream and real errors return at once; only "nothing there yet" goes round again.
  while (std::chrono::steady_clock::now() < spinUntil) {
    ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
  // Without a limit the recv below sleeps until something arrives or the connection ends.
  if (timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeoutMs)) == 0) {
      timedOut = true;
      return 0;
    }
  }
  return ::recv(fd_, buf, size, 0);
}

// Turns one argument into its wire form. A by-reference argument sends only its type and is marked
// Out, so the value the caller has stored there does not reach the server. False refuses a type
// the wire form does not carry.
bool toWire(const VARIANT& v, wire::Arg& a) {
  if (v.vt & VT_BYREF) {
    VARTYPE base = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    if (!v.byref) return false;
    // These types match the cases that Invoke writes back. One added here alone would be sent, but
    // its result would be dropped.
    if (base != VT_I4 && base != VT_BSTR && base != VT_I2 && base != VT_BOOL && base != VT_UI4 && base != VT_ERROR)
      return false;
    a.dir = wire::ArgDir::Out;
    a.value.vt = base;
    return true;
  }
  a.dir = wire::ArgDir::In;
  a.value.vt = v.vt;
  switch (v.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_I4: a.value.i4 = v.lVal; return true;
    case VT_I2: a.value.i4 = v.iVal; return true;
    case VT_BOOL: a.value.i4 = v.boolVal; return true;
    // Only the bit pattern matters: 4294967295 travels as -1, and fromWire puts the same 32 bits
    // back into the shared storage of the variant.
    case VT_UI4: a.value.i4 = static_cast<std::int32_t>(v.ulVal); return true;
    case VT_ERROR: a.value.i4 = v.scode; return true;
    case VT_INT: a.value.vt = VT_I4; a.value.i4 = v.intVal; return true;
    case VT_BSTR:
      // A null BSTR and an empty one look alike by length, so the flag lets allocString restore
      // the null.
      a.value.nullString = v.bstrVal == nullptr;
      // The length comes from the BSTR itself, so characters after an embedded null are kept.
      if (v.bstrVal) a.value.str.assign(v.bstrVal, SysStringLen(v.bstrVal));
      return true;
    default: return false;
  }
}

// The new string belongs to the receiver, who frees it with SysFreeString.
BSTR allocString(const wire::Value& v) {
  if (v.nullString) return nullptr;
  return SysAllocStringLen(v.str.data(), static_cast<UINT>(v.str.size()));
}

// VariantInit does not free earlier contents, so v must hold nothing that needs freeing. A type
// without a case here arrives as VT_EMPTY.
void fromWire(const wire::Value& w, VARIANT& v) {
  VariantInit(&v);
  v.vt = w.vt;
  switch (w.vt) {
    case VT_I4: case VT_UI4: case VT_ERROR: v.lVal = w.i4; break;
    case VT_I2: v.iVal = static_cast<short>(w.i4); break;
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(w.i4); break;
    case VT_BSTR: v.bstrVal = allocString(w); break;
    default: v.vt = VT_EMPTY; break;
  }
}

// The generic proxy of one object on the server: IDispatch calls travel by DISPID.
class DispatchProxy final : public IDispatch {
 public:
  DispatchProxy(std::shared_ptr<Channel> ch, std::uint32_t object) : ch_(std::move(ch)), object_(object) {}
  // Tells the server to drop its object and waits for the reply, so the last Release of a proxy
  // can block. The result is ignored: a server that is gone has nothing left to release, and a
  // broken channel returns immediately.
  virtual ~DispatchProxy() {
    wire::Message req, rep;
    req.type = wire::MsgType::ReleaseRequest;
    req.object = object_;
    ch_->call(req, wire::MsgType::ReleaseReply, rep);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    // The server is not asked: whether an interface is available depends on the factories
    // registered in this process.
    IUnknown* typed = wrapProxy(riid, this);
    if (!typed) return E_NOINTERFACE;
    *ppv = typed;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the member is gone after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    if (n == 0 || n > wire::kMaxNames) return E_INVALIDARG;
    wire::Message req, rep;
    req.type = wire::MsgType::NamesRequest;
    req.object = object_;
    for (UINT i = 0; i < n; ++i) {
      if (!names[i]) return E_POINTER;
      req.names.emplace_back(names[i]);
    }
    HRESULT hr = ch_->call(req, wire::MsgType::NamesReply, rep);
    if (FAILED(hr)) return hr;
    // A reply may carry fewer ids than names: with three names and two ids, the third becomes
    // DISPID_UNKNOWN. The ids are filled in even when rep.hr reports a failure.
    for (UINT i = 0; i < n; ++i) ids[i] = i < rep.dispids.size() ? rep.dispids[i] : DISPID_UNKNOWN;
    return rep.hr;
  }
  // Sends the arguments in call order, then copies out values and the result back into the
  // caller's variants. When the call or the method fails, those variants stay untouched.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* p, VARIANT* result,
                                   EXCEPINFO*, UINT* argErr) override {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS empty{nullptr, nullptr, 0, 0};
    if (!p) p = &empty;
    if (p->cNamedArgs) return DISP_E_NONAMEDARGS;
    if (p->cArgs > wire::kMaxArgs) return DISP_E_BADPARAMCOUNT;
    if (p->cArgs && !p->rgvarg) return E_INVALIDARG;
    wire::Message req, rep;
    req.type = wire::MsgType::InvokeRequest;
    req.object = object_;
    req.dispid = id;
    req.flags = flags;
    req.args.resize(p->cArgs);
    for (UINT i = 0; i < p->cArgs; ++i) {
      // DISPPARAMS holds arguments last first, the wire first to last: with three arguments,
      // rgvarg[2] becomes args[0]. On failure argErr gets the rgvarg position, not the wire
      // position.
      if (!toWire(p->rgvarg[p->cArgs - 1 - i], req.args[i])) {
        if (argErr) *argErr = p->cArgs - 1 - i;
        return DISP_E_BADVARTYPE;
      }
    }
    HRESULT hr = ch_->call(req, wire::MsgType::InvokeReply, rep);
    if (FAILED(hr)) return hr;
    if (argErr) *argErr = rep.argErr;
    if (SUCCEEDED(rep.hr)) {
      for (auto& o : rep.outs) {
        // The index comes from the server, so the bound keeps the write inside rgvarg. The line
        // below maps it back as above: index 0 of three is rgvarg[2].
        if (o.index >= p->cArgs) continue;
        VARIANT& v = p->rgvarg[p->cArgs - 1 - o.index];
        // An argument the caller passed by value has no place to write to, so an out value for it
        // is skipped.
        if (!(v.vt & VT_BYREF) || !v.byref) continue;
        switch (v.vt & VT_TYPEMASK) {
          case VT_BSTR: *v.pbstrVal = o.value.vt == VT_BSTR ? allocString(o.value) : nullptr; break;
          case VT_I4: case VT_UI4: case VT_ERROR: *v.plVal = o.value.i4; break;
          case VT_I2: case VT_BOOL: *v.piVal = static_cast<short>(o.value.i4); break;
          default: break;
        }
      }
      if (result) fromWire(rep.result, *result);
    }
    return rep.hr;
  }

 private:
  std::shared_ptr<Channel> ch_;
  std::uint32_t object_;
  std::atomic<ULONG> refs_{1};
};

// Returns a descriptor the caller owns, or -1 with errno set.
int connectEndpoint(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, since the terminating null needs the last byte: a sun_path of 108
  // bytes takes a path of at most 107.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, which should still tell why connect failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// LocalServer32 as a command line: a quoted or plain absolute path, then plain arguments. No shell.
bool parseServerCommand(const std::string& text, std::vector<std::string>& argv) {
  argv.clear();
  size_t i = 0;
  auto blank = [&](size_t k) { return k < text.size() && (text[k] == ' ' || text[k] == '\t'); };
  while (blank(i)) ++i;
  std::string path;
  if (i < text.size() && text[i] == '"') {
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return false;
    path = text.substr(i + 1, end - i - 1);
    i = end + 1;
  } else {
    std::string rest = text.substr(i);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    struct stat st{};
    // The whole text is first tried as a file, so "/opt/my app/server" works without quotes. If
    // there is no such file the path ends at the first blank: "/opt/server -x" gives the path and
    // the argument "-x".
    if (::stat(rest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      path = rest;
      i = text.size();
    } else {
      size_t end = i;
      while (end < text.size() && !blank(end)) ++end;
      path = text.substr(i, end - i);
      i = end;
    }
  }
  // The server is started with execv after a change to "/", with no PATH search, so a relative
  // path would not lead where its writer meant.
  if (path.empty() || path[0] != '/') return false;
  argv.push_back(path);
  while (i < text.size()) {
    while (blank(i)) ++i;
    if (i >= text.size()) break;
    std::string arg;
    // A quote counts only at the start of an argument and has no escapes: "" gives an empty
    // argument, while a"b c" splits into a"b and c".
    if (text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos) return false;
      arg = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < text.size() && !blank(i)) arg.push_back(text[i++]);
    }
    argv.push_back(arg);
  }
  return true;
}

// A service class whose service systemd manages is started through the service manager, which has
// systemd start it, so that the running server is always the one systemd supervises. False when the
// service is not systemd's (the server is then started here as before).
enum class SystemdStart { NotSystemd, Started, Failed };
SystemdStart startThroughSystemd(const std::string& service, const std::string& name) {
  auto cfg = ovl::scm::readServiceConfig(service);
  if (!cfg || cfg->systemdUnit.empty()) return SystemdStart::NotSystemd;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceW(scm, ovl::platform::utf8ToUtf16(service).c_str(), SERVICE_START) : nullptr;
  BOOL ok = svc && StartServiceW(svc, 0, nullptr);
  // Read before the handles are closed, as closing may change it. It also covers a manager or
  // service that could not be opened.
  DWORD err = ok ? 0 : GetLastError();
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  // Already running counts as started: the service may still be coming up, and the caller waits
  // for its endpoint either way.
  if (ok || err == static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING)) return SystemdStart::Started;
  log(4, "class %s: systemd could not start %s (%s, error %u)", name.c_str(), service.c_str(),
      cfg->systemdUnit.c_str(), static_cast<unsigned>(err));
  return SystemdStart::Failed;
}

// Starts the server detached in a session of its own, so it outlives this client. Returns its pid,
// or -1 with errno set when it could not be started.
pid_t spawnDetached(const std::vector<std::string>& args) {
  // Built before the fork, because a child of a multithreaded process must not allocate memory
  // before exec. The pointers lead into args.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pfd[2];
  // Close-on-exec makes the pipe report the outcome: a successful exec closes the write end after
  // the 4-byte pid, a failed one adds 4 bytes of errno. So 4 bytes mean started, 8 mean failed,
  // and fewer than 4 mean that it died earlier.
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(pfd[0]);
    ::close(pfd[1]);
    errno = e;
    return -1;
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::close(pfd[0]);
    ::setsid();
    // The second fork lets the middle process exit at once, so the server is not this client's
    // child and leaves it no zombie. Not being a session leader, it also cannot pick up a
    // controlling terminal by opening one.
    pid_t g = ::fork();
    if (g != 0) ::_exit(g < 0 ? 1 : 0);
    // A blocked mask and ignored signals survive exec, so without this reset the server would
    // inherit the client's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < 32; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    int w = pfd[1];
    // Closes what the client has open except the pipe: with w at 7, first 3 to 6, then 8 and up.
    // Descriptors without close-on-exec would otherwise live on in the server.
    if (w > 3) ::close_range(3, static_cast<unsigned>(w - 1), 0);
    ::close_range(static_cast<unsigned>(w + 1), ~0u, 0);
    [[maybe_unused]] int rc = ::chdir("/");
    // The server has to report its own pid, since the fork that made it returned that pid only to
    // the middle process.
    std::int32_t msg[2] = {static_cast<std::int32_t>(::getpid()), 0};
    [[maybe_unused]] auto n1 = ::write(w, &msg[0], 4);
    ::execv(argv[0], argv.data());
    msg[1] = errno;
    [[maybe_unused]] auto n2 = ::write(w, &msg[1], 4);
    ::_exit(127);
  }
  ::close(pfd[1]);
  int st = 0;
  // Reaps the middle process, which exits right after its fork, so this wait is short.
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  std::int32_t msg[2] = {0, 0};
  size_t got = 0;
  // Reading goes on to end of file, because the first 4 bytes alone do not tell whether exec
  // worked.
  while (got < sizeof msg) {
    ssize_t n = ::read(pfd[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pfd[0]);
  if (got < 4) {
    errno = ECHILD;
    return -1;
  }
  if (got == sizeof msg) {
    errno = msg[1];
    return -1;
  }
  return msg[0];
}

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  // Signal 0 only tests for existence. An error other than ESRCH, such as a missing permission,
  // does not mean that the process is gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  // The program name stands in parentheses and may itself contain blanks or ")", so the last ")"
  // is the one to find: in "812 (a) b) Z 1" the state is Z.
  const char* paren = std::strrchr(buf, ')');
  return paren && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
}

bool peerIsRoot(int fd, unsigned& uid) {
  // For a connected Unix socket, the kernel supplies these credentials, so they do not depend on
  // anything the server says.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return cred.uid == 0;
}

// Only the folder's owner can place an endpoint in it: root for machine-wide classes (not writable by
// group or others), the user alone for per-user classes. A folder that is not there yet serves nobody.
bool endpointDirTrusted(const std::string& dir, bool perUser) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  // Per-user folders may give group and others no rights at all: 0700 passes, 0750 does not. The
  // machine-wide test below only rules out writing, so 0755 passes and 0775 does not.
  if (perUser) return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Held by the client that starts a class's server while it waits for the class object, so that clients
// activating at the same moment start one server between them.
class StartLock {
 public:
  // Taken: locked by this call. Held: locked in an earlier round. Busy: another client has it.
  // Unavailable: there is no lock to be had, and the caller goes on without one.
  enum State { Taken, Held, Busy, Unavailable };
  ~StartLock() {
    // Closing the descriptor drops the lock, so it lasts until CoCreateInstance returns, whatever
    // the outcome.
    if (fd_ >= 0) ::close(fd_);
  }
  State take(const std::string& dir, const std::string& name, bool perUser) {
    if (fd_ >= 0) return Held;
    if (perUser || ::geteuid() == 0) prepareEndpointDir(perUser);
    // Not the ".lock" of the server's own listen(), which the started server takes meanwhile.
    std::string path = dir + "/" + name + ".start";
    // flock belongs to the open file, so a descriptor inherited by the server would keep the lock
    // after this client is done; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link in
    // place of the lock file.
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Unavailable;  // a folder this user cannot write: its servers cannot register there
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return errno == EWOULDBLOCK ? Busy : Unavailable;
    }
    fd_ = fd;
    return Taken;
  }

 private:
  int fd_ = -1;
};

// Servers that ended before they registered their class object, remembered for the back-off time: in
// the endpoint folder (a file beside the start lock, whose time is the failure's), so that every
// client sees it, and in this process for a folder it cannot write.
class FailedStarts {
 public:
  // Milliseconds since the class's server last ended at its start, when that is within the
  // back-off time.
  static std::optional<long long> recent(const std::string& dir, const std::string& name, bool perUser) {
    const long long backoff = limits().failedStartBackoffMs;
    std::optional<long long> ago;
    {
      std::lock_guard<std::mutex> g(lock());
      auto it = inProcess().find(dir + "/" + name);
      if (it != inProcess().end()) {
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second)
                           .count();
        if (ms < backoff) ago = ms;
      }
    }
    struct stat st{};
    if (!ago && ::lstat(path(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == ::geteuid() || (!perUser && st.st_uid == 0))) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      long long ms = (now.tv_sec - st.st_mtim.tv_sec) * 1000LL + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
      // A time ahead of the clock (the clock was set back) is no failure of a moment ago.
      if (ms >= 0 && ms < backoff) ago = ms;
    }
    return ago;
  }
  static void note(const std::string& dir, const std::string& name) {
    {
      std::lock_guard<std::mutex> g(lock());
      inProcess()[dir + "/" + name] = std::chrono::steady_clock::now();
    }
    int fd = ::open(path(dir, name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // not this user's folder: this process remembers it alone
    ::futimens(fd, nullptr);
    ::close(fd);
  }

 private:
  static std::string path(const std::string& dir, const std::string& name) { return dir + "/" + name + ".failed"; }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::chrono::steady_clock::time_point>& inProcess() {
    static auto* m = new std::map<std::string, std::chrono::steady_clock::time_point>();
    return *m;
  }
};

// Takes over fd: the Channel closes it on failure too, so the caller must not.
HRESULT createOnServer(REFCLSID clsid, REFIID iid, int fd, LPVOID* ppv, unsigned timeoutMs) {
  auto ch = std::make_shared<Channel>(fd);
  wire::Message req, rep;
  req.type = wire::MsgType::CreateRequest;
  req.clsid = clsid;
  req.iid = iid;
  HRESULT hr = ch->call(req, wire::MsgType::CreateReply, rep, timeoutMs);
  if (FAILED(hr)) return hr;
  if (FAILED(rep.hr)) return rep.hr;
  auto* proxy = new DispatchProxy(ch, rep.object);
  hr = proxy->QueryInterface(iid, ppv);
  // Drops the creator's reference. If QueryInterface failed it was the last one, and the proxy's
  // destructor releases the object on the server as well.
  proxy->Release();
  return hr;
}

}  // namespace
}  // namespace detail
}  // namespace ovl::com

using namespace ovl::com;
using namespace ovl::com::detail;

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!apartmentReady()) return CO_E_NOTINITIALIZED;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    if (IClassFactory* f = findInprocClass(rclsid)) {
      HRESULT hr = f->CreateInstance(pUnkOuter, riid, ppv);
      f->Release();
      return hr;
    }
  }
  if (!(dwClsContext & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  // The object lives in another process, which cannot aggregate into this one.
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;

  ClassRegistration reg = readClassRegistration(rclsid);
  std::string path = endpointPath(rclsid, reg.perUser);
  std::string name = formatGuid(rclsid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits().activationTimeoutMs);
  pid_t started = 0;
  StartLock startLock;
  // A short fixed pause: a connect attempt costs a few microseconds, and the server comes up
  // within milliseconds of its start.
  constexpr auto kRetryPause = std::chrono::milliseconds(5);
  while (true) {
    int fd = connectEndpoint(path);
    if (fd >= 0) {
      if (!endpointDirTrusted(endpointDir(reg.perUser), reg.perUser)) {
        ::close(fd);
        log(3, "class %s: endpoint folder %s is not owned and writable by its owner alone; refused", name.c_str(),
            endpointDir(reg.perUser).c_str());
        return E_ACCESSDENIED;
      }
      unsigned uid = 0;
      if (reg.localService && !peerIsRoot(fd, uid)) {
        ::close(fd);
        log(3, "class %s runs as a service but its endpoint is served by uid %u; refused", name.c_str(), uid);
        return E_ACCESSDENIED;
      }
      // A server that takes the connection but never answers counts against the activation wait too.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      unsigned waitMs = left.count() > 1 ? static_cast<unsigned>(left.count()) : 1;
      HRESULT hr = createOnServer(rclsid, riid, fd, ppv, waitMs);
      // A server that is shutting down (or went away meanwhile): start or find its successor.
      if (hr != CO_E_SERVER_STOPPING && hr != RPC_E_DISCONNECTED) return hr;
      started = 0;
    } else if (errno == EACCES) {
      // The server runs and lets only some users in; starting another would not change that.
      return E_ACCESSDENIED;
    } else if (!started) {
      if (!reg.registered || reg.localServer32.empty()) return REGDB_E_CLASSNOTREG;
      if (reg.localService && ::geteuid() != 0) {
        log(3, "class %s runs as a service that is not running", name.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
      }
      StartLock::State lock = startLock.take(endpointDir(reg.perUser), name, reg.perUser);
      // Taken just now: look once more, the server another client started may have come up meanwhile.
      if (lock == StartLock::Taken) continue;
      if (lock != StartLock::Busy) {
        if (auto ago = FailedStarts::recent(endpointDir(reg.perUser), name, reg.perUser)) {
          log(4, "class %s: its server ended at its start %lld ms ago; it is not started again for %u ms", name.c_str(),
              *ago, limits().failedStartBackoffMs);
          return CO_E_SERVER_EXEC_FAILURE;
        }
      }
      // Busy: another client is starting the server; wait for its class object.
      SystemdStart bySystemd = lock != StartLock::Busy && reg.localService
                                   ? startThroughSystemd(reg.serviceName, name)
                                   : SystemdStart::NotSystemd;
      if (bySystemd == SystemdStart::Failed) return CO_E_SERVER_EXEC_FAILURE;
      if (bySystemd == SystemdStart::Started) {
        started = -1;  // systemd owns the process; its class object is awaited below
      } else if (lock != StartLock::Busy) {
        std::vector<std::string> argv;
        if (!parseServerCommand(reg.localServer32, argv)) {
          log(4, "class %s: LocalServer32 \"%s\" is not an absolute path", name.c_str(), reg.localServer32.c_str());
          return CO_E_SERVER_EXEC_FAILURE;
        }
        argv.push_back("-Embedding");
        started = spawnDetached(argv);
        if (started <= 0) {
          log(4, "class %s: cannot start %s: %s", name.c_str(), argv[0].c_str(), std::strerror(errno));
          return CO_E_SERVER_EXEC_FAILURE;
        }
      }
    } else if (started > 0 && processGone(started)) {
      FailedStarts::note(endpointDir(reg.perUser), name);
      log(4, "class %s: server %d ended before it registered its class object; it is not started again for %u ms",
          name.c_str(), static_cast<int>(started), limits().failedStartBackoffMs);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log(4, "class %s: no class object within %u ms", name.c_str(), limits().activationTimeoutMs);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!apartmentReady()) return CO_E_NOTINITIALIZED;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    if (IClassFactory* f = findInprocClass(rclsid)) {
      // The caller gets a reference of its own from QueryInterface; the one from findInprocClass
      // is then given back.
      HRESULT hr = f->QueryInterface(riid, ppv);
      f->Release();
      return hr;
    }
  }
  // Class objects of local servers are reached through CoCreateInstance only.
  return REGDB_E_CLASSNOTREG;
}
