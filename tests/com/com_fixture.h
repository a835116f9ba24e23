// Shared by the COM tests: a fresh root with the calling thread in the multithreaded apartment, the
// stand-in's log lines collected, and small registry helpers.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/wire.h"
#include "platform/registry/registry.h"
#include "tests/com/server/TestObject.h"
#include "tests/harness/ovltest.h"

namespace comtest {

// Supplies the surroundings of a COM test: registry entries that make a class activatable,
// collected log text to search, and counterparts to talk to. SetUp clears the collected lines
// before it installs the log hook, and the mutex guards them because log text can arrive while a
// test is searching. ServedClass registers a real class object in this process, while RawEndpoint
// speaks the wire format from a bare socket with no class object behind it. The call helpers build
// DISPPARAMS by hand, last argument first. The ASSERT macros in the void helpers leave just the
// helper, so the test body carries on after a failed one.
inline std::mutex& logMu() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& logLines() {
  static std::vector<std::string> v;
  return v;
}
inline void collectLog(int, const char* text) {
  std::lock_guard<std::mutex> g(logMu());
  logLines().push_back(text);
}
inline bool logged(const std::string& piece) {
  std::lock_guard<std::mutex> g(logMu());
  for (auto& l : logLines())
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// An empty name writes the default value of the key, which is where the server command and the
// CLSID of a ProgID are kept.
inline void setString(HKEY root, const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS)
      << key;
  // REG_SZ data includes its terminating NUL, hence the extra byte: "Test" is stored as 5 bytes.
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Registers clsid with LocalServer32 = command (and an AppID, with LocalService when asked).
inline void registerServer(REFCLSID clsid, const std::string& command, bool localService = false) {
  std::string c = ovl::com::formatGuid(clsid);
  std::string appId = "{11111111-2222-3333-4444-555555555555}";
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" + c, "", "Test Class");
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" + c, "AppID", appId);
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" + c + "\\LocalServer32", "", command);
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\AppID\\" + appId, "", "Test");
  // All classes registered here share one AppID. A LocalService value written for one class would
  // therefore also apply to the next class of the same test, so the other branch has to remove it.
  if (localService) {
    setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\AppID\\" + appId, "LocalService", "TestSvc");
  } else {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Classes\\AppID\\" + appId).c_str(), 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    // The value may well be absent, as on a first registration, so the result is not checked.
    RegDeleteValueA(k, "LocalService");
    RegCloseKey(k);
  }
}

inline std::string serverBin() { return ovltest::bin("com_test_server"); }

class ComTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    {
      std::lock_guard<std::mutex> g(logMu());
      logLines().clear();
    }
    ovl::com::setLogHook(&collectLog);
    ovl::com::Limits l;
    // A test that needs a shorter wait calls setLimits again in its own body, which runs after
    // this.
    l.activationTimeoutMs = 10000;
    ovl::com::setLimits(l);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  // Undoes SetUp while the log hook is still in place. Default limits are put back so that a
  // timeout shortened by one test does not carry over into the next.
  void TearDown() override {
    CoUninitialize();
    ovl::com::setLimits(ovl::com::Limits{});
    ovl::com::setLogHook(nullptr);
    RootTest::TearDown();
  }
  // Socket path of a machine-wide class. Per-user classes have theirs under userComEndpointDir
  // instead.
  std::string endpoint(REFCLSID clsid) const {
    return root() + "/com/" + ovl::com::formatGuid(clsid) + ".sock";
  }
};

// A class object of this process for CLSCTX_LOCAL_SERVER, revoked at the end of the scope.
class ServedClass {
 public:
  // The result stays in hr for the test to check, and the destructor revokes only if registration
  // succeeded.
  explicit ServedClass(REFCLSID clsid, DWORD flags = REGCLS_MULTIPLEUSE) {
    hr = CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, flags, &cookie);
  }
  ~ServedClass() {
    if (SUCCEEDED(hr)) CoRevokeClassObject(cookie);
  }
  // As a member, the factory outlives its registration: the destructor body revokes first, and
  // members are destroyed after it.
  TestCalcFactory factory;
  DWORD cookie = 0;
  HRESULT hr = E_FAIL;
};

// Calls by DISPID with arguments in parameter order.
inline HRESULT callAdd(IDispatch* d, LONG a, LONG b, LONG* sum) {
  // Invoke expects the arguments in reverse, so sum is v[0], b is v[1] and a is v[2]. For 40 + 2,
  // v[2] holds 40, v[1] holds 2, and the 42 comes back through the pointer in v[0].
  VARIANT v[3];
  VariantInit(&v[0]);
  v[0].vt = VT_I4 | VT_BYREF;
  v[0].plVal = sum;
  VariantInit(&v[1]);
  v[1].vt = VT_I4;
  v[1].lVal = b;
  VariantInit(&v[2]);
  v[2].vt = VT_I4;
  v[2].lVal = a;
  DISPPARAMS p{v, nullptr, 3, 0};
  return d->Invoke(DISPID_Add, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
}
// Fits methods whose single parameter is an outgoing VT_I4, such as Pid and MaxConcurrent. The
// value arrives through the by-reference argument, so no result VARIANT is passed.
inline HRESULT callI4Out(IDispatch* d, DISPID id, LONG* out) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4 | VT_BYREF;
  v.plVal = out;
  DISPPARAMS p{&v, nullptr, 1, 0};
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
}
inline HRESULT callSleep(IDispatch* d, LONG ms) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = ms;
  DISPPARAMS p{&v, nullptr, 1, 0};
  return d->Invoke(DISPID_Sleep, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
}

// A raw connection to an endpoint, for feeding the server bytes of our choosing.
inline int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to fit into sun_path with its terminator; a longer one is cut off and would name
  // a different socket.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A listener at an endpoint path that is not a class object of the stand-in: it either answers
// creation and release like a server would (Answer) or takes connections and never replies (Silent).
class RawEndpoint {
 public:
  enum Mode { Answer, Silent };
  RawEndpoint(const std::string& path, Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    // The socket is already listening when the thread starts, so a client can connect as soon as
    // the constructor returns with ok() true.
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~RawEndpoint() { stop(); }
  // May be called more than once: tests call it early and the destructor calls it again. The
  // thread is joined before the listener is closed, so loop never polls a closed descriptor.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int creates() const { return creates_; }

 private:
  void loop() {
    std::vector<int> conns;
    std::vector<std::vector<std::uint8_t>> bufs;
    while (!stop_) {
      // Entry 0 is the listener, so connection i sits at fds[1 + i].
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      // The 50 ms timeout bounds how long stop() waits for the loop to notice stop_.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // A connection accepted below joins conns but has no entry in fds yet. With two connections
      // fds has 3 entries; a third becomes conns[2], and fds[3] would lie past the end.
      const size_t polled = conns.size();
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns.push_back(c);
          bufs.emplace_back();
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        if (!(fds[1 + i].revents & (POLLIN | POLLHUP))) continue;
        std::uint8_t b[4096];
        ssize_t n = ::recv(conns[i], b, sizeof b, 0);
        if (n <= 0) {
          ::close(conns[i]);
          conns[i] = -1;  // poll skips it from now on
          continue;
        }
        // A stream may split a frame or join several, so bytes are kept until decodeFrame finds a
        // whole one.
        bufs[i].insert(bufs[i].end(), b, b + n);
        using namespace ovl::com::wire;
        Message m;
        DecodeOutcome o;
        while ((o = decodeFrame(bufs[i].data(), bufs[i].size(), m)).status == DecodeStatus::Ok) {
          bufs[i].erase(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(o.consumed));
          if (m.type == MsgType::CreateRequest) ++creates_;
          // The request is still counted and the connection stays open, so the client sees neither
          // a reply nor a hang-up.
          if (mode_ == Silent) continue;
          Message r;
          r.callId = m.callId;
          r.type = m.type == MsgType::CreateRequest   ? MsgType::CreateReply
                   : m.type == MsgType::ReleaseRequest ? MsgType::ReleaseReply
                   : m.type == MsgType::NamesRequest   ? MsgType::NamesReply
                                                       : MsgType::InvokeReply;
          // Creation and release succeed; other requests get a well-formed reply that carries a
          // failure.
          r.hr = m.type == MsgType::CreateRequest || m.type == MsgType::ReleaseRequest ? S_OK : E_FAIL;
          r.object = 1;
          auto bytes = encodeFrame(r);
          ::send(conns[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
      }
    }
    // Closing the connections ends the wait of a client still blocked on a reply.
    for (int c : conns)
      if (c >= 0) ::close(c);
  }
  Mode mode_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> creates_{0};
  std::thread thread_;
};

}  // namespace comtest
