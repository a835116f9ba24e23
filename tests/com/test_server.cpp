// A class object served by this test process: concurrent clients, references released by clients
// that go away, the idle hook, suspension, and frames the server must refuse.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/wire.h"
#include "platform/core/knownfolders.h"
#include "tests/com/com_fixture.h"

using namespace comtest;

namespace {

// These are atomic because the hook may run on a server thread: when a client dies, nothing the
// test calls triggers the idle count, and the test can only poll for it.
std::atomic<int> g_idle{0}, g_busy{0};
// The conditional yields the chosen counter itself, not a copy, so the increment lands on g_idle
// for true and on g_busy for false.
void countHook(bool idle) { ++(idle ? g_idle : g_busy); }

class ServerTest : public ComTest {
 protected:
  // The counters are process globals that outlive a test, so they are zeroed here, and before the
  // hook goes in, so that each test counts from zero.
  void SetUp() override {
    ComTest::SetUp();
    g_idle = 0;
    g_busy = 0;
    ovl::com::setServerCountHook(&countHook);
  }
  // The hook comes out before the base teardown, so whatever that teardown releases is no longer
  // counted.
  void TearDown() override {
    ovl::com::setServerCountHook(nullptr);
    ComTest::TearDown();
  }
  // Returns a reference the caller must Release, or null on failure; the HRESULT goes to out in
  // both cases. CLSCTX_LOCAL_SERVER asks for the out-of-process route even though the class is
  // served by this same process.
  IDispatch* create(REFCLSID clsid = CLSID_TestCalc, HRESULT* out = nullptr) {
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
    if (out) *out = hr;
    return SUCCEEDED(hr) ? static_cast<IDispatch*>(p) : nullptr;
  }
};

}  // namespace

// Each thread keeps its own copy of the limits: a change reaches a thread that read them before,
// the one that made it and another one alike.
TEST(Limits, AChangeReachesThreadsThatReadTheLimitsBefore) {
  // The limits outlive this test, so the values found here are put back on the last line.
  const ovl::com::Limits saved = ovl::com::limits();
  ovl::com::Limits l = saved;
  l.idleConnectionMs = 1234;
  ovl::com::setLimits(l);
  EXPECT_EQ(ovl::com::limits().idleConnectionMs, 1234u);
  std::mutex mu;
  std::condition_variable cv;
  // The handshake runs 0, then 1 once the other thread has read the limits, then 2 once this
  // thread has changed them. Every access to step is under mu.
  int step = 0;
  unsigned before = 0, after = 0;
  std::thread other([&] {
    // This early read matters: without it the thread would meet the limits for the first time
    // after the change, and the later read would prove nothing.
    before = ovl::com::limits().idleConnectionMs;
    std::unique_lock<std::mutex> g(mu);
    step = 1;
    cv.notify_all();
    cv.wait(g, [&] { return step == 2; });
    after = ovl::com::limits().idleConnectionMs;
  });
  {
    std::unique_lock<std::mutex> g(mu);
    // If the other thread notified before this wait began, step is already 1 and the predicate
    // lets the wait return at once, so the notification cannot be missed.
    cv.wait(g, [&] { return step == 1; });
    // The change is made before step becomes 2 and under the same lock, so the other thread's
    // second read is certain to come after it.
    l.idleConnectionMs = 4321;
    ovl::com::setLimits(l);
    step = 2;
    cv.notify_all();
  }
  // before and after are plain variables written by the other thread; only the join makes reading
  // them here well defined.
  other.join();
  EXPECT_EQ(before, 1234u);
  EXPECT_EQ(after, 4321u);
  EXPECT_EQ(ovl::com::limits().idleConnectionMs, 4321u);
  ovl::com::setLimits(saved);
}

TEST_F(ServerTest, ConcurrentClientsAreServedAtTheSameTime) {
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  struct stat st{};
  ASSERT_EQ(::stat(endpoint(CLSID_TestCalc).c_str(), &st), 0);
  // The mask drops the file type bits. Connecting to a Unix socket needs write permission on its
  // file, which is what 0666 grants to everybody.
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "any local user may connect";
  ASSERT_EQ(::stat((root() + "/com").c_str(), &st), 0);
  // Other users may pass through the folder to reach a socket but may not add, remove or replace
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  stats().maxInflight = 0;
  constexpr int kClients = 6, kCalls = 100;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // COM is initialised per thread, so every client thread enters the multithreaded apartment
      // itself and leaves it after its last Release.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      void* p = nullptr;
      if (FAILED(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p))) {
        ++failed;
      } else {
        auto* d = static_cast<IDispatch*>(p);
        for (int i = 0; i < kCalls; ++i) {
          LONG sum = 0;
          if (FAILED(callAdd(d, c * 1000, i, &sum))) ++failed;
          // The sums are distinct across clients because i stays below 1000: client 3's call 42
          // must give 3042 and nobody else's does. A reply handed to the wrong client therefore
          // shows up as wrong.
          if (sum != c * 1000 + i) ++wrong;
        }
        // The additions may be too short to overlap reliably; a call that lasts a while at the end
        // of each client gives maxInflight something to record.
        if (FAILED(callSleep(d, 150))) ++failed;
        d->Release();
      }
      CoUninitialize();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  // The bound is 2 rather than all 6 clients, since the scheduler decides how many of them really
  // meet.
  EXPECT_GE(stats().maxInflight.load(), 2) << "calls of different clients overlap";
  EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0 && stats().live == 0; }));
}

TEST_F(ServerTest, TheCountFollowsReferencesAndTellsTheIdleHook) {
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  EXPECT_EQ(ovl::com::serverProcessCount(), 0u);
  IDispatch* a = create();
  IDispatch* b = create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ovl::com::serverProcessCount(), 2u);
  // Two objects give one busy call: the hook fires when the count leaves zero, not for each
  // reference.
  EXPECT_EQ(g_busy, 1);
  EXPECT_FALSE(ovl::com::suspendClassObjectsIfIdle());
  a->Release();
  EXPECT_EQ(ovl::com::serverProcessCount(), 1u);
  // Going from 2 to 1 is not idle; the hook waits for the last reference.
  EXPECT_EQ(g_idle, 0);
  b->Release();
  EXPECT_EQ(ovl::com::serverProcessCount(), 0u);
  EXPECT_EQ(g_idle, 1);
  // In-process locks count as well.
  served.factory.LockServer(TRUE);
  // The lock takes the count from 0 to 1 again, hence a second busy call, and the unlock below
  // gives a second idle one.
  EXPECT_EQ(g_busy, 2);
  served.factory.LockServer(FALSE);
  EXPECT_EQ(g_idle, 2);

  // With the count at zero the suspension goes through and takes the socket file away, so a new
  // client finds no class rather than a server that does not answer.
  EXPECT_TRUE(ovl::com::suspendClassObjectsIfIdle());
  EXPECT_FALSE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));
  HRESULT hr;
  EXPECT_EQ(create(CLSID_TestCalc, &hr), nullptr);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << "a suspended class is not reachable";
  // Resuming is enough to make the class reachable again; it is not registered a second time.
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  IDispatch* c = create();
  ASSERT_NE(c, nullptr);
  c->Release();
}

TEST_F(ServerTest, ASuspendedRegistrationListensOnlyAfterResume) {
  ServedClass served(CLSID_TestCalc, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  ASSERT_EQ(served.hr, S_OK);
  EXPECT_FALSE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));
  DWORD again;
  // A suspended registration already occupies its class, so a second one is refused even though no
  // socket exists yet.
  EXPECT_EQ(CoRegisterClassObject(CLSID_TestCalc, &served.factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &again),
            CO_E_OBJISREG);
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  EXPECT_TRUE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  LONG sum = 0;
  EXPECT_EQ(callAdd(d, 2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  d->Release();
}

TEST_F(ServerTest, RevokingRemovesTheEndpointAndDisconnectsClients) {
  // Held on the heap so that the registration can be ended while the client's proxy d is still
  // alive.
  auto* served = new ServedClass(CLSID_TestCalc);
  ASSERT_EQ(served->hr, S_OK);
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  delete served;
  EXPECT_FALSE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));
  LONG sum = 0;
  // The proxy outlives its server: calls through it fail with a disconnect error, and it still has
  // to be released.
  EXPECT_EQ(callAdd(d, 1, 1, &sum), RPC_E_DISCONNECTED);
  d->Release();
  // Checked without waiting, so the object must be gone by the time revocation and this Release
  // have returned.
  EXPECT_EQ(stats().live, 0) << "the server released what the client held";
  EXPECT_EQ(CoRevokeClassObject(12345), E_INVALIDARG);
}

TEST_F(ServerTest, NamesAndInvokeTravelToTheObject) {
  ServedClass served(CLSID_TestCalc);
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  std::u16string names[] = {u"echo", u"TEXT", u"bogus"};
  // GetIDsOfNames takes pointers to non-const characters, hence the named strings with data()
  // instead of literals.
  LPOLESTR ptrs[] = {names[0].data(), names[1].data(), names[2].data()};
  DISPID ids[3];
  // The first name is the member and those after it are its parameters, so ids[1] is the position
  // of that parameter, 0.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, ptrs, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], DISPID_Echo);
  EXPECT_EQ(ids[1], 0);
  // One unknown name fails the call, yet the ids array is still filled in: the bad entry reads
  // DISPID_UNKNOWN, and the ids[0] of this call is what the Invoke calls below use.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, ptrs, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  struct Case {
    std::u16string text;
    bool nullText;
    HRESULT hr;
  };
  // The second text is built with its length, 4, because construction from the bare literal would
  // stop at the embedded null. The third mixes in a character that needs a surrogate pair, and the
  // last sends a null BSTR, which must stay distinct from a string.
  const Case cases[] = {
      {u"hello", false, S_OK},
      {std::u16string(u"z\0ro", 4), false, S_OK},
      {u"\u4e2d\u6587 \U0001F600", false, S_OK},
      {std::u16string(100000, u'x'), false, S_OK},
      {u"", true, S_FALSE},
  };
  for (const Case& c : cases) {
    // DISPPARAMS holds arguments last to first, so v[1] is the text going in and v[0] the
    // by-reference result.
    VARIANT v[2];
    BSTR out = nullptr;
    VariantInit(&v[0]);
    v[0].vt = VT_BSTR | VT_BYREF;
    v[0].pbstrVal = &out;
    VariantInit(&v[1]);
    v[1].vt = VT_BSTR;
    // The length is passed explicitly so that a null inside the text survives; a null BSTR is sent
    // as it is.
    v[1].bstrVal = c.nullText ? nullptr : SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
    DISPPARAMS p{v, nullptr, 2, 0};
    EXPECT_EQ(d->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), c.hr);
    if (c.nullText) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::u16string(out, SysStringLen(out)), c.text);
    }
    // out belongs to the caller after the call and is freed by hand, since clearing a by-reference
    // variant does not free what it points to. Freeing null is allowed.
    SysFreeString(out);
    VariantClear(&v[1]);
  }
  UINT argErr = 99;
  VARIANT one;
  VariantInit(&one);
  one.vt = VT_I4;
  DISPPARAMS p{&one, nullptr, 1, 0};
  // Add takes two inputs and one output, so a single argument is refused by count.
  EXPECT_EQ(d->Invoke(DISPID_Add, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, &argErr), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(d->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  d->Release();
}

// Who may connect is the process's choice, set before the socket listens; a call learns its caller.
TEST_F(ServerTest, TheEndpointsAccessIsTheServersAndACallKnowsItsCaller) {
  struct Case {
    const char* what;
    unsigned mode;
    long group;
    bool nobodyConnects;
  };
  // The child below runs as user and group 65534. Mode 0600 shuts it out, while 0660 lets it in
  // only because the socket's group is 65534.
  const std::vector<Case> cases = {
      {"every user, by default", 0666, -1, true},
      {"its own user and root", 0600, -1, false},
      {"and a group", 0660, 65534, true},
  };
  // Default-constructed, so this is the default access and not a reading of what is currently set.
  const ovl::com::EndpointAccess saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case sets nothing on purpose: it checks the default itself.
    if (c.mode != 0666) ovl::com::setEndpointAccess({c.mode, c.group});
    ServedClass served(CLSID_TestCalc);
    // The socket already exists with its access, so the default can be put back at once; a failed
    // assertion further down then leaves nothing behind for later tests.
    ovl::com::setEndpointAccess(saved);
    ASSERT_EQ(served.hr, S_OK);
    struct stat st{};
    ASSERT_EQ(::stat(endpoint(CLSID_TestCalc).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (c.group >= 0) {
      EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.group));
    }

    IDispatch* d = create();
    ASSERT_NE(d, nullptr);
    VARIANT v[2];
    // Both start at -1, so a call that succeeds without writing its results does not pass. As
    // arguments run last to first, v[1] is the uid and v[0] the pid.
    LONG uid = -1, pid = -1;
    VariantInit(&v[0]);
    v[0].vt = VT_I4 | VT_BYREF;
    v[0].plVal = &pid;
    VariantInit(&v[1]);
    v[1].vt = VT_I4 | VT_BYREF;
    v[1].plVal = &uid;
    DISPPARAMS p{v, nullptr, 2, 0};
    EXPECT_EQ(d->Invoke(DISPID_Caller, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
    // Client and server are the same process here, so the caller the object sees has this
    // process's own ids.
    EXPECT_EQ(uid, static_cast<LONG>(::geteuid()));
    EXPECT_EQ(pid, static_cast<LONG>(::getpid()));
    d->Release();
    ovl::com::CallerIdentity who;
    EXPECT_FALSE(ovl::com::queryCaller(who)) << "this thread serves no call";

    // Only root can switch to another user, so the remaining checks are skipped for anyone else.
    if (::geteuid() != 0) continue;
    // User 65534 must be able to pass through the root folder; otherwise connect would fail with
    // EACCES there, and the result would say nothing about the socket's mode.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // Copied before the fork so that the child needs no allocation, which could hang on a lock
    // that another thread held at that moment.
    const std::string path = endpoint(CLSID_TestCalc);
    pid_t child = ::fork();
    // The group is changed first, since after giving up root the child could no longer change it.
    // The exit code tells the cases apart: 0 connected, 1 refused by permission, 2 could not
    // switch user, 3 another error.
    if (child == 0) {
      // Plain system calls only between fork and exit.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // Copying at most one byte less than the field keeps the terminating null from the zeroed
      // structure.
      std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(0);
      ::_exit(errno == EACCES ? 1 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.nobodyConnects ? 0 : 1) << "nobody's connect";
  }
}

TEST_F(ServerTest, InterfacesWithoutAProxyAreRefused) {
  ServedClass served(CLSID_TestCalc);
  void* p = nullptr;
  // The class itself is found, so an instance can exist by the time the interface is refused; that
  // is why the next check watches the live count.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestOpaque, &p), E_NOINTERFACE);
  EXPECT_TRUE(ovltest::waitFor([] { return stats().live == 0; })) << "the refused instance is released";
  ovl::com::registerOpaqueInterface(IID_ITestOpaque);
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestOpaque, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  // Registering one interface opens that one only; others without a proxy are still refused.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IClassFactory, &p), E_NOINTERFACE);
  // Aggregation across processes is impossible.
  IDispatch* outer = create();
  ASSERT_NE(outer, nullptr);
  // Any non-null outer object will do, even a proxy. With null this would be an ordinary creation,
  // hence the assertion on outer.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, outer, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
  outer->Release();
}

TEST_F(ServerTest, AClientThatDiesReleasesItsReferences) {
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  // The client has to be a separate process, because it must vanish without releasing anything.
  // Its own lifetime limit ends it if the test stops early.
  ovltest::Process client(serverBin(), {"--hold", ovl::com::formatGuid(CLSID_TestCalc), "--lifetime-ms", "20000"});
  ASSERT_TRUE(ovltest::waitFor([&] { return client.out().find("held") != std::string::npos; }));
  EXPECT_EQ(ovl::com::serverProcessCount(), 1u);
  EXPECT_EQ(stats().live, 1);
  EXPECT_EQ(g_busy, 1);
  // SIGKILL cannot be caught, so the client runs no cleanup and the server can learn of its end
  // only from the connection.
  client.signal(SIGKILL);
  client.wait();
  EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0; }));
  // The count, the hook and the object's release need not happen at the same instant, so the last
  // two are polled for as well.
  EXPECT_TRUE(ovltest::waitFor([] { return g_idle.load() == 1 && stats().live == 0; }));
}

TEST_F(ServerTest, BadFramesDropOnlyTheirConnection) {
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  // This client's object is the baseline: live is 1 between cases and 2 while a case's own
  // connection holds an object.
  IDispatch* good = create();
  ASSERT_NE(good, nullptr);

  using namespace ovl::com::wire;
  // From here on this variable hides the fixture's create(), which is why the well-behaved client
  // was made above it.
  Message create;
  create.type = MsgType::CreateRequest;
  create.clsid = CLSID_TestCalc;
  create.iid = IID_IDispatch;
  auto createBytes = encodeFrame(create);
  std::vector<std::uint8_t> oversized = {'O', 'V', 'L', 'C', 1, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x7F};
  Message reply;
  reply.type = MsgType::CreateReply;
  // afterCreate first obtains an object, to show that it is released when the connection drops. A
  // null logPiece means the test itself ends the connection and no log line is expected.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool afterCreate;
    const char* logPiece;
  };
  std::vector<std::uint8_t> http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
  const Case cases[] = {
      {"not a frame", http, false, "bad magic"},
      {"oversized", oversized, true, "exceeds"},
      {"a reply sent to the server", encodeFrame(reply), true, "a reply sent"},
      {"truncated then closed", std::vector<std::uint8_t>(createBytes.begin(), createBytes.begin() + 20), true,
       nullptr},
  };
  for (const Case& c : cases) {
    int fd = rawConnect(endpoint(CLSID_TestCalc));
    ASSERT_GE(fd, 0);
    if (c.afterCreate) {
      ASSERT_EQ(::send(fd, createBytes.data(), createBytes.size(), MSG_NOSIGNAL), (ssize_t)createBytes.size());
      std::uint8_t buf[64];
      // The reply is read off here only to clear the way: left in the socket, it would be returned
      // by the later recv, which expects the end of the stream.
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << c.name;
      EXPECT_TRUE(ovltest::waitFor([] { return stats().live == 2; })) << c.name;
    }
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    if (c.logPiece) {
      std::uint8_t buf[64];
      EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << c.name << ": the server closes the connection";
      EXPECT_TRUE(logged(c.logPiece)) << c.name;
    }
    ::close(fd);
    // Back to the baseline, whether the server closed the connection or the test did.
    EXPECT_TRUE(ovltest::waitFor([] { return stats().live == 1; })) << c.name << ": its object is released";
    LONG sum = 0;
    EXPECT_EQ(callAdd(good, 20, 22, &sum), S_OK) << c.name << ": other clients go on";
    EXPECT_EQ(sum, 42);
  }
  good->Release();
}

TEST_F(ServerTest, AStaleSocketIsReplacedAndALiveOneIsKept) {
  // No class has been registered yet in this test, so the folder the socket goes into may not
  // exist.
  ovl::platform::makeDirs(root() + "/com", 0755);
  // A socket file left by a server that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", endpoint(CLSID_TestCalc).c_str());
  // bind creates the socket file and closing the descriptor does not remove it, so what remains is
  // a file with nobody behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ServedClass served(CLSID_TestCalc);
  EXPECT_EQ(served.hr, S_OK);
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  d->Release();

  ovltest::Process rival(serverBin(), {"--lifetime-ms", "5000"});
  // The wait is longer than the rival's own 5000 ms, so a rival that did get to serve would still
  // end by itself.
  EXPECT_EQ(rival.wait(std::chrono::seconds(10)), 2) << "the live endpoint stays with its server";
}

// A client that pipelines many calls holds at most 16 of them in the server's queue; the rest wait in
// its connection, so another client's call is served after those 16, and every call is still answered.
TEST_F(ServerTest, APipeliningClientHasAtMostSixteenCallsQueued) {
  ovl::com::Limits l;
  l.activationTimeoutMs = 10000;
  // One worker makes the order predictable: while it stands at the gate, nothing queued behind it
  // can run.
  l.workerThreads = 1;
  ovl::com::setLimits(l);
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  stats().openGate(false);
  stats().adds = 0;

  using namespace ovl::com::wire;
  // Reads the next frame of fd into m (blocking, up to 10 s).
  auto readFrame = [](int fd, std::vector<std::uint8_t>& buf, Message& m) {
    while (true) {
      // Decoding comes before reading because one recv may bring several frames. Whatever follows
      // the first stays in buf for the next call, so each connection needs a buffer of its own.
      auto o = decodeFrame(buf.data(), buf.size(), m);
      if (o.status == DecodeStatus::Ok) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.consumed));
        return true;
      }
      if (o.status == DecodeStatus::Error) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      std::uint8_t b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      buf.insert(buf.end(), b, b + n);
    }
  };
  auto sendFrame = [](int fd, const Message& m) {
    auto bytes = encodeFrame(m);
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  Message create;
  create.type = MsgType::CreateRequest;
  create.clsid = CLSID_TestCalc;
  create.iid = IID_IDispatch;

  int a = rawConnect(endpoint(CLSID_TestCalc));
  ASSERT_GE(a, 0);
  std::vector<std::uint8_t> bufA, bufB;
  Message rep;
  ASSERT_TRUE(sendFrame(a, create));
  ASSERT_TRUE(readFrame(a, bufA, rep));
  ASSERT_EQ(rep.hr, S_OK);
  std::uint32_t object = rep.object;

  // The one worker waits at the gate; behind it 200 calls in one burst.
  Message gate;
  gate.type = MsgType::InvokeRequest;
  gate.object = object;
  gate.dispid = DISPID_Gate;
  gate.flags = DISPATCH_METHOD;
  gate.callId = 1;
  ASSERT_TRUE(sendFrame(a, gate));
  // The burst must not go out before the worker is really held, or some additions could run early.
  ASSERT_TRUE(ovltest::waitFor([] { return stats().waitingAtGate() == 1; }));
  constexpr int kCalls = 200;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kCalls; ++i) {
    Message add;
    add.type = MsgType::InvokeRequest;
    add.callId = 2 + i;
    add.object = object;
    add.dispid = DISPID_Add;
    add.flags = DISPATCH_METHOD;
    // On the wire the arguments stand in declared order with the output last, the reverse of a
    // DISPPARAMS array.
    add.args.resize(3);
    add.args[0].value.vt = VT_I4;
    add.args[0].value.i4 = i;
    add.args[1].value.vt = VT_I4;
    add.args[1].value.i4 = 1000;
    add.args[2].dir = ArgDir::Out;
    add.args[2].value.vt = VT_I4;
    auto bytes = encodeFrame(add);
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(::send(a, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  // Give the server time to read the whole burst (a queue without a bound would take it all).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  int b = rawConnect(endpoint(CLSID_TestCalc));
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sendFrame(b, create));
  // Time for the second client's request to join the queue while the gate is still shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken before the gate opens: 0 shows that no addition got past the held worker.
  int before = stats().adds;
  stats().openGate(true);
  ASSERT_TRUE(readFrame(b, bufB, rep));
  EXPECT_EQ(rep.hr, S_OK);
  EXPECT_EQ(before, 0);
  // With the bound, at most 16 additions stand before the second client's creation; without it
  // there could be all 200.
  EXPECT_LE(stats().addsAtCreate.load(), 16) << "the second client waited behind the whole burst";

  ASSERT_TRUE(readFrame(a, bufA, rep));
  EXPECT_EQ(rep.callId, 1u);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(readFrame(a, bufA, rep)) << i;
    // Replies come back in the order sent, after the gate's own reply with id 1. The last, i =
    // 199, carries id 201 and the sum 1199.
    EXPECT_EQ(rep.callId, static_cast<std::uint32_t>(2 + i));
    ASSERT_EQ(rep.outs.size(), 1u);
    EXPECT_EQ(rep.outs[0].value.i4, 1000 + i);
  }
  ::close(a);
  ::close(b);
  EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0; }));
}

namespace {
// Only Add is chosen, so creations and other calls stay on the pool even when the filter is set.
bool addIsInline(REFCLSID clsid, DISPID dispid) { return clsid == CLSID_TestCalc && dispid == DISPID_Add; }
}  // namespace

// A client that sends calls and never reads the replies: its unread replies are bounded and its
// connection is closed, whether its calls are served where they are read or on the pool, and
// another client's calls are answered all the while.
TEST_F(ServerTest, AClientThatNeverReadsIsClosedAndOthersAreServed) {
  for (bool inlined : {false, true}) {
    SCOPED_TRACE(inlined ? "served on the I/O thread" : "served on the pool");
    ovl::com::setInlineCallFilter(inlined ? &addIsInline : nullptr);
    ServedClass served(CLSID_TestCalc);
    ASSERT_EQ(served.hr, S_OK);

    using namespace ovl::com::wire;
    int a = rawConnect(endpoint(CLSID_TestCalc));
    ASSERT_GE(a, 0);
    Message createMsg;
    createMsg.type = MsgType::CreateRequest;
    createMsg.clsid = CLSID_TestCalc;
    createMsg.iid = IID_IDispatch;
    auto cbytes = encodeFrame(createMsg);
    ASSERT_EQ(::send(a, cbytes.data(), cbytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cbytes.size()));
    // The object id of the first creation on a connection is 1.
    Message add;
    add.type = MsgType::InvokeRequest;
    add.object = 1;
    add.dispid = DISPID_Add;
    add.flags = DISPATCH_METHOD;
    add.args.resize(3);
    add.args[0].value.vt = VT_I4;
    add.args[1].value.vt = VT_I4;
    add.args[2].dir = ArgDir::Out;
    add.args[2].value.vt = VT_I4;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 2000; ++i) {
      add.callId = 2 + i;
      auto bytes = encodeFrame(add);
      burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    // Calls in bursts until the server gives up on the connection (bounded in case it never does).
    std::atomic<bool> closed{false};
    // A blocking send stalls once the server stops reading, so the flood needs its own thread
    // while this one goes on as the other client. MSG_NOSIGNAL turns the closed connection into an
    // error instead of a fatal SIGPIPE.
    std::thread flood([&] {
      for (int round = 0; round < 2000 && !closed; ++round)
        if (::send(a, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) closed = true;
    });

    IDispatch* d = create();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 200; ++i) {
      LONG sum = 0;
      ASSERT_EQ(callAdd(d, i, 1, &sum), S_OK);
      ASSERT_EQ(sum, i + 1);
    }
    d->Release();
    // The descriptor must stay open until here, as the flooding thread still uses it.
    flood.join();
    EXPECT_TRUE(closed) << "the connection that never reads was not closed";
    // What the socket still holds can be read; then the end.
    std::uint8_t b[65536];
    ssize_t n = 0;
    do {
      pollfd p{a, POLLIN, 0};
      // Polling first keeps recv from blocking forever if the server neither sends nor closes. The
      // loop then ends on 0 or on an error, as either means the connection is over.
      ASSERT_GT(::poll(&p, 1, 10000), 0);
      n = ::recv(a, b, sizeof b, 0);
    } while (n > 0);
    ::close(a);
    EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0; }));
  }
  ovl::com::setInlineCallFilter(nullptr);
}

namespace {
// Sends a Create request on fd and reads the answer; false when the connection ends first.
bool createOn(int fd, ovl::com::wire::Message& rep) {
  using namespace ovl::com::wire;
  Message m;
  m.type = MsgType::CreateRequest;
  m.clsid = CLSID_TestCalc;
  m.iid = IID_IDispatch;
  // A recognisable id, so that a caller can check that even a refusal answers this very request.
  m.callId = 7;
  auto bytes = encodeFrame(m);
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
  // The buffer is local, so bytes that arrive after the first frame are lost on return; use this
  // only where a single reply is expected.
  std::vector<std::uint8_t> in;
  while (true) {
    auto o = decodeFrame(in.data(), in.size(), rep);
    if (o.status == DecodeStatus::Ok) return true;
    if (o.status == DecodeStatus::Error) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    std::uint8_t b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    in.insert(in.end(), b, b + n);
  }
}

// True when the server ends the connection within the time given.
bool closedByServer(int fd, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::uint8_t b[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 100 ms let the loop look at its deadline again; it can overrun by about one
    // such wait.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    // Data still arriving is thrown away; only the end of the stream or an error counts as closed.
    if (n <= 0) return true;
  }
  return false;
}
}  // namespace

// One user id holds at most its share of the connections: the next one is told why in the answer to
// its first request and closed, and the refusal is logged once, however many follow.
TEST_F(ServerTest, AUserBeyondItsShareOfConnectionsIsToldWhy) {
  // Starts from the current limits so that only the share changes.
  ovl::com::Limits l = ovl::com::limits();
  l.maxConnectionsPerUser = 3;
  ovl::com::setLimits(l);
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(rawConnect(endpoint(CLSID_TestCalc)));
    ovl::com::wire::Message rep;
    ASSERT_TRUE(createOn(held.back(), rep));
    ASSERT_EQ(rep.hr, S_OK);
  }
  for (int i = 0; i < 5; ++i) {
    int fd = rawConnect(endpoint(CLSID_TestCalc));
    ovl::com::wire::Message rep;
    // createOn fails if the connection ends first, so this also proves that the reason is sent
    // before the close.
    ASSERT_TRUE(createOn(fd, rep)) << i;
    EXPECT_EQ(rep.hr, HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP));
    EXPECT_EQ(rep.callId, 7u);
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  HRESULT hr = S_OK;
  // The COM client connects under the same user id, so it is refused too. That makes six refusals
  // in all, against one log line below.
  EXPECT_EQ(create(CLSID_TestCalc, &hr), nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP)) << "activation passes the reason on";
  {
    std::lock_guard<std::mutex> g(logMu());
    int refusals = 0;
    for (auto& line : logLines())
      if (line.find("the user's share of connections is taken") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 1);
  }
  // Another user still gets in (the case's root is opened to it as a machine's folders are).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // The child passes the raw reply back through this pipe and the parent decodes it, since
    // decoding may allocate memory.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    std::string path = endpoint(CLSID_TestCalc);
    ovl::com::wire::Message m;
    m.type = ovl::com::wire::MsgType::CreateRequest;
    m.clsid = CLSID_TestCalc;
    m.iid = IID_IDispatch;
    auto bytes = ovl::com::wire::encodeFrame(m);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Plain system calls only between fork and exit.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      // Each step has its own exit code, 3 for connect and 4 for send, so that a failure in the
      // child can be told from its status.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      if (::send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) ::_exit(4);
      std::uint8_t b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) [[maybe_unused]] auto w = ::write(pipefd[1], b, static_cast<size_t>(n));
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // With the parent's write end closed, the read below returns 0 if the child exits without
    // writing, instead of blocking.
    std::vector<std::uint8_t> got(4096);
    ssize_t n = ::read(pipefd[0], got.data(), got.size());
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << WEXITSTATUS(status);
    ovl::com::wire::Message rep;
    ASSERT_GT(n, 0);
    ASSERT_EQ(ovl::com::wire::decodeFrame(got.data(), static_cast<size_t>(n), rep).status, ovl::com::wire::DecodeStatus::Ok);
    EXPECT_EQ(rep.hr, S_OK) << "another user's connection is not refused";
  }
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(ovltest::waitFor([] { return ovl::com::serverProcessCount() == 0; }));
}

// A connection that holds no object is closed after the idle time-out; one that holds an object is not.
TEST_F(ServerTest, IdleConnectionsWithoutObjectsAreClosed) {
  ovl::com::Limits l = ovl::com::limits();
  l.idleConnectionMs = 200;
  ovl::com::setLimits(l);
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  int idle = rawConnect(endpoint(CLSID_TestCalc));
  ASSERT_GE(idle, 0);
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(closedByServer(idle));
  ::close(idle);
  // Twice the time-out without any traffic, so this connection survives because of its object and
  // not because it was busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  LONG sum = 0;
  EXPECT_EQ(callAdd(d, 20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  d->Release();
}

// Incomplete frames count against their user: connections that announce large frames and never
// finish them are closed once the user's bound is passed.
TEST_F(ServerTest, AUsersIncompleteFramesAreBounded) {
  ovl::com::Limits l = ovl::com::limits();
  l.maxBufferedPerUser = 256 * 1024;
  ovl::com::setLimits(l);
  ServedClass served(CLSID_TestCalc);
  ASSERT_EQ(served.hr, S_OK);
  using namespace ovl::com::wire;
  Message m;
  m.type = MsgType::InvokeRequest;
  m.object = 1;
  m.dispid = DISPID_Echo;
  m.args.resize(2);
  m.args[0].value.vt = VT_BSTR;
  // 400000 UTF-16 units are 800000 bytes, against a bound of 262144, so each connection passes the
  // limit by itself, whatever the others do.
  m.args[0].value.str.assign(400000, u'x');
  m.args[1].dir = ArgDir::Out;
  m.args[1].value.vt = VT_BSTR;
  auto frame = encodeFrame(m);
  // One byte short, the frame can never become a call, so its bytes have to wait in the server's
  // buffer and object 1 is never looked up.
  frame.resize(frame.size() - 1);  // never complete
  std::vector<int> fds;
  int closed = 0;
  for (int i = 0; i < 8; ++i) {
    int fd = rawConnect(endpoint(CLSID_TestCalc));
    ASSERT_GE(fd, 0);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // The result of the send is left unchecked, because the server may close the connection while
    // the frame is still going out.
    fds.push_back(fd);
  }
  for (int fd : fds) {
    if (closedByServer(fd, std::chrono::milliseconds(500))) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 8) << "each 800 KB incomplete frame is past the 256 KiB bound";
  // The server still serves.
  IDispatch* d = create();
  ASSERT_NE(d, nullptr);
  LONG sum = 0;
  EXPECT_EQ(callAdd(d, 1, 2, &sum), S_OK);
  d->Release();
}
