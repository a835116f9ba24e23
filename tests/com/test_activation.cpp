// Activation of a registered LocalServer32, and the failures of activation: a class not registered,
// a server that does not come up, and a server that is not who the class's service must be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/core/knownfolders.h"
#include "tests/com/com_fixture.h"

using namespace comtest;

namespace {

// Fixture for the activation tests. A server started with --pidfile leaves its process id under
// the test root, and the helpers here use that id, or one obtained by a Pid call, to see whether
// the process is still running.
class ActivationTest : public ComTest {
 protected:
  std::string pidFile() const { return root() + "/server.pid"; }
  // Gives 0 when the file is missing or holds no number, and alive() treats 0 as not running.
  int serverPid() const {
    std::ifstream f(pidFile());
    int pid = 0;
    f >> pid;
    return pid;
  }
  // Signal 0 only asks whether the process exists. The test for a positive pid matters because
  // kill() takes 0 and negative values as process groups. A process that has ended but was not yet
  // reaped still answers kill(), hence the zombie check.
  static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0 && !zombie(pid); }
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // spaces or ')'. Searching from the end copes with that: in "12 (a) b) Z 1" the last ')' is
  // found and the letter two places on is Z. An empty text, as for a process already gone, counts
  // as a zombie too.
  static bool zombie(int pid) {
    std::string s = ovltest::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto p = s.rfind(')');
    return s.empty() || (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z');
  }
};

}  // namespace

TEST_F(ActivationTest, StartsTheRegisteredServerWhichOutlivesItsClientAndQuitsWhenIdle) {
  registerServer(CLSID_TestCalc, "\"" + serverBin() + "\" --idle-ms 300 --pidfile " + pidFile());
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), S_OK);
  auto* d = static_cast<IDispatch*>(p);
  LONG pid = 0;
  ASSERT_EQ(callI4Out(d, DISPID_Pid, &pid), S_OK);
  EXPECT_NE(pid, ::getpid());
  // The id returned through the call and the one the started program wrote must agree, which shows
  // that the registered command line is what answered.
  EXPECT_EQ(pid, serverPid());
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "detached into a session of its own";
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  // A second client reaches the same running server.
  void* q = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &q), S_OK);
  LONG pid2 = 0;
  EXPECT_EQ(callI4Out(static_cast<IDispatch*>(q), DISPID_Pid, &pid2), S_OK);
  EXPECT_EQ(pid2, pid);
  static_cast<IDispatch*>(q)->Release();
  d->Release();
  // The last reference is gone here, so the 300 ms idle time starts to run; ten seconds is only
  // the upper limit of the wait.
  EXPECT_TRUE(ovltest::waitFor([&] { return !alive(pid); }, std::chrono::seconds(10)))
      << "the server quits after its last client left";
  // A leftover socket would show that the server ended without withdrawing its endpoint.
  EXPECT_FALSE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));

  // Activation again starts a new one.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), S_OK);
  d = static_cast<IDispatch*>(p);
  LONG pid3 = 0;
  EXPECT_EQ(callI4Out(d, DISPID_Pid, &pid3), S_OK);
  EXPECT_NE(pid3, pid);
  d->Release();
  EXPECT_TRUE(ovltest::waitFor([&] { return !alive(pid3); }, std::chrono::seconds(10)));
}

TEST_F(ActivationTest, ByProgId) {
  registerServer(CLSID_TestCalc, "\"" + serverBin() + "\" --idle-ms 200");
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Calc.1\\CLSID", "", ovl::com::formatGuid(CLSID_TestCalc));
  // Test.Calc has no CLSID key of its own, only a CurVer that names Test.Calc.1, so the lookup has
  // to take both steps to find the class.
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Calc\\CurVer", "", "Test.Calc.1");
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"Test.Calc", &clsid), S_OK);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), S_OK);
  LONG sum = 0;
  EXPECT_EQ(callAdd(static_cast<IDispatch*>(p), 40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  static_cast<IDispatch*>(p)->Release();
}

TEST_F(ActivationTest, FailuresHaveTheirResults) {
  ovl::com::Limits l;
  // Far below the 30 seconds the script sleeps, so the "never registers" case ends by this limit
  // and not because the script has finished.
  l.activationTimeoutMs = 1500;
  ovl::com::setLimits(l);
  std::string script = root() + "/not-a-server.sh";
  ovltest::writeFile(script, "#!/bin/sh\nsleep 30\n");
  ::chmod(script.c_str(), 0755);
  struct Case {
    const char* name;
    std::string localServer32;  // empty: not registered at all
    HRESULT hr;
    const char* logPiece;
  };
  const Case cases[] = {
      {"not registered", "", REGDB_E_CLASSNOTREG, nullptr},
      {"missing executable", "\"" + root() + "/no/such/server\"", CO_E_SERVER_EXEC_FAILURE, "cannot start"},
      {"relative path", "\"bin/server\"", CO_E_SERVER_EXEC_FAILURE, "not an absolute path"},
      {"unterminated quote", "\"" + serverBin(), CO_E_SERVER_EXEC_FAILURE, "not an absolute path"},
      {"ends before registering", "\"" + serverBin() + "\" --no-register --idle-ms 100", CO_E_SERVER_EXEC_FAILURE,
       "ended before"},
      {"never registers", "\"" + script + "\"", CO_E_SERVER_EXEC_FAILURE, "no class object within"},
      // A shell would run the second command; the path is taken as a path.
      {"no shell", "\"" + serverBin() + "\"; touch " + root() + "/pwned", S_OK, nullptr},
  };
  for (const Case& c : cases) {
    CLSID clsid = CLSID_TestOther;
    // Each case gets a class id of its own by adding its index, so nothing registered for one case
    // can serve another. The case at index 3 uses Data1 0x0B7E4F1C.
    clsid.Data1 += static_cast<DWORD>(&c - cases);
    // The server registers CLSID_TestCalc unless told otherwise, so the case that must succeed is
    // passed the id of its own class. In that case the options land after the "; touch" words,
    // which the server's argument loop skips as unknown.
    if (!c.localServer32.empty())
      registerServer(clsid, c.localServer32 + (c.hr == S_OK ? " --idle-ms 100 --clsid " + ovl::com::formatGuid(clsid)
                                                            : ""));
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), c.hr) << c.name;
    if (p) static_cast<IUnknown*>(p)->Release();
    if (c.logPiece) {
      EXPECT_TRUE(logged(c.logPiece)) << c.name;
    }
  }
  // The file could only appear if the command line had been run through a shell.
  EXPECT_FALSE(ovl::platform::pathExists(root() + "/pwned"));
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, nullptr), E_POINTER);
  void* p = nullptr;
  // The cases above registered only variants of CLSID_TestOther, so CLSID_TestCalc is unknown
  // here.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p), REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, AServiceClassRefusesAServerThatIsNotRoot) {
  // Only a folder that is writable by others lets another user place an endpoint at all, and the client
  // refuses such a folder. A socket bound while the folder was open and left behind after it was closed
  // again is refused for a service class by the check of the peer. With a proper folder the server
  // cannot even register.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  // dirMode applies while the rival binds its socket and modeAfterBind when the client connects.
  // The two differ only in the cases that leave a socket behind in a folder closed again.
  struct Case {
    const char* name;
    mode_t dirMode;
    mode_t modeAfterBind;
    bool localService;
    int serverExit;  // -1: keeps running
    HRESULT hr;
    const char* logPiece;
  };
  const Case cases[] = {
      {"proper folder", 0755, 0755, true, 2, REGDB_E_CLASSNOTREG, nullptr},
      {"open folder, service class", 0777, 0777, true, -1, E_ACCESSDENIED, "endpoint folder"},
      {"open folder, plain class", 0777, 0777, false, -1, E_ACCESSDENIED, "endpoint folder"},
      {"closed after bind, service class", 0777, 0755, true, -1, E_ACCESSDENIED, "served by uid 65534"},
      {"closed after bind, plain class", 0777, 0755, false, -1, S_OK, nullptr},
  };
  for (const Case& c : cases) {
    std::string dir = root() + "/com";
    ASSERT_TRUE(ovl::platform::makeDirs(dir, 0755));
    // The folder is shared by all cases, so the mode is set again each time; chmod also gives the
    // exact bits whatever the umask is.
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    CLSID clsid = CLSID_TestOther;
    clsid.Data2 = static_cast<WORD>(0x100 + (&c - cases));
    // Registered without a LocalServer32 that could be started: only the rival serves.
    registerServer(clsid, "", c.localService);
    // The rival runs as uid 65534. Its short idle time does not end it early, because
    // com_test_server starts counting idle time only after a first client has come; until then the
    // 8 second lifetime applies.
    ovltest::Process rival(ovltest::kSetpriv, ovltest::asUser("65534", {serverBin(), "--clsid", ovl::com::formatGuid(clsid),
                                                                   "--lifetime-ms", "8000", "--idle-ms", "100"}));
    if (c.serverExit >= 0) {
      // com_test_server returns 2 when it cannot register its class object, which is the outcome
      // expected in a folder that uid 65534 cannot write to.
      EXPECT_EQ(rival.wait(std::chrono::seconds(10)), c.serverExit) << c.name << ": " << rival.err();
    } else {
      // The socket has to exist before the folder is closed below, or the rival could no longer
      // create it.
      ASSERT_TRUE(ovltest::waitFor([&] { return ovl::platform::pathExists(endpoint(clsid)); })) << c.name;
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.modeAfterBind), 0);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), c.hr) << c.name;
    if (p) static_cast<IUnknown*>(p)->Release();
    if (c.logPiece) {
      EXPECT_TRUE(logged(c.logPiece)) << c.name;
    }
    rival.stop();
  }
}

TEST_F(ActivationTest, APerUserClassIsServedFromTheUsersOwnFolder) {
  std::string c = ovl::com::formatGuid(CLSID_TestCalc);
  // The class is entered under the current user only, and that is what moves its endpoint from the
  // machine-wide folder to the user's own.
  setString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + c + "\\LocalServer32", "",
            "\"" + serverBin() + "\" --idle-ms 200 --pidfile " + pidFile());
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), S_OK);
  std::string dir = ovl::com::userComEndpointDir();
  EXPECT_EQ(dir, root() + "/com-user/" + std::to_string(::geteuid()));
  EXPECT_TRUE(ovl::platform::pathExists(dir + "/" + c + ".sock"));
  EXPECT_FALSE(ovl::platform::pathExists(endpoint(CLSID_TestCalc)));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  static_cast<IUnknown*>(p)->Release();
  // The server does not remove its pid file, so the id can still be read after the last reference
  // is released.
  int pid = serverPid();
  EXPECT_TRUE(ovltest::waitFor([&] { return !alive(pid); }, std::chrono::seconds(10)));
}

// A folder another user could write to (or that belongs to another user) may hold anybody's socket:
// the client talks to nothing there, machine-wide or per user.
TEST_F(ActivationTest, AnEndpointInAFolderOthersControlIsRefused) {
  struct Case {
    const char* name;
    bool perUser;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"machine folder writable by all", false, 0, 0777},
      {"machine folder of another user", false, 65534, 0755},
      {"per-user folder readable by others", true, 0, 0755},
      {"per-user folder of another user", true, 65534, 0700},
  };
  for (const Case& c : cases) {
    CLSID clsid = CLSID_TestOther;
    clsid.Data2 = static_cast<WORD>(0x200 + (&c - cases));
    std::string g = ovl::com::formatGuid(clsid);
    std::string dir = c.perUser ? ovl::com::userComEndpointDir() : root() + "/com";
    // A per-user class needs only its key under the current user. Neither branch gives a command
    // line to start, so the impostor's socket is the only endpoint for the class.
    if (c.perUser)
      setString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + g, "", "Test Class");
    else
      registerServer(clsid, "");
    ASSERT_TRUE(ovl::platform::makeDirs(dir, 0700)) << c.name;
    // Owner and mode are set before the socket is placed, so the folder is already in its bad
    // state when the client looks. On Linux, giving a folder to another user needs the privilege
    // to do so.
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    RawEndpoint impostor(dir + "/" + g + ".sock", RawEndpoint::Answer);
    ASSERT_TRUE(impostor.ok()) << c.name;
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p), E_ACCESSDENIED) << c.name;
    if (p) static_cast<IUnknown*>(p)->Release();
    // The impostor would answer a request, so a count of 0 shows that the client turned away
    // because of the folder before asking for an object.
    EXPECT_EQ(impostor.creates(), 0) << c.name;
    EXPECT_TRUE(logged("endpoint folder " + dir)) << c.name;
    // Cases 1 and 2 share one folder and cases 3 and 4 another, so socket and folder are removed
    // before the next case sets its own owner and mode.
    impostor.stop();
    ::unlink((dir + "/" + g + ".sock").c_str());
    ::rmdir(dir.c_str());
  }
}

// A server that takes the connection and never answers counts against the activation wait.
TEST_F(ActivationTest, AServerThatNeverAnswersEndsTheWait) {
  ovl::com::Limits l;
  l.activationTimeoutMs = 800;
  ovl::com::setLimits(l);
  registerServer(CLSID_TestOther, "");
  ASSERT_TRUE(ovl::platform::makeDirs(root() + "/com", 0755));
  RawEndpoint mute(endpoint(CLSID_TestOther), RawEndpoint::Silent);
  ASSERT_TRUE(mute.ok());
  // The activation runs in a thread of its own so that a client that hangs cannot block the test
  // before it reaches mute.stop(). That thread needs its own CoInitializeEx and CoUninitialize.
  auto result = std::async(std::launch::async, [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TestOther, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    CoUninitialize();
    return hr;
  });
  // Fifteen seconds is generous against the 800 ms limit, so running out of it means the limit did
  // not apply to the silent server.
  bool ended = result.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  mute.stop();  // lets a client that is still waiting go
  EXPECT_TRUE(ended) << "activation waits for a silent server without end";
  EXPECT_EQ(result.get(), CO_E_SERVER_EXEC_FAILURE);
  // At least one creation request must have arrived; otherwise the failure could come from never
  // reaching the endpoint.
  EXPECT_GE(mute.creates(), 1);
  EXPECT_TRUE(logged("no class object within"));
}

// Clients that activate a class at the same moment start one server between them.
TEST_F(ActivationTest, ConcurrentActivationsStartOneServer) {
  std::string startLog = root() + "/starts.txt";
  registerServer(CLSID_TestCalc, "\"" + serverBin() + "\" --idle-ms 300 --startlog " + startLog);
  constexpr int kClients = 4;
  std::atomic<int> ready{0};
  // Starting from E_FAIL, a client that never stored its result shows up as a failure. Each thread
  // writes only its own element and the vectors are not resized, so no lock is needed before the
  // joins.
  std::vector<HRESULT> hrs(kClients, E_FAIL);
  std::vector<LONG> pids(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      // Each thread counts itself and then spins until all four are there, so the activations
      // start as close together as possible.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      void* p = nullptr;
      hrs[i] = CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p);
      if (p) {
        // The id is asked for before the Release, while the reference still keeps the server in
        // use.
        callI4Out(static_cast<IDispatch*>(p), DISPID_Pid, &pids[i]);
        static_cast<IUnknown*>(p)->Release();
      }
      CoUninitialize();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(hrs[i], S_OK) << i;
    EXPECT_EQ(pids[i], pids[0]) << i;
  }
  std::string starts = ovltest::readFile(startLog);
  // The server writes its start line before it tries to register, so even a second process that
  // never served a client would add a line. Equal process ids alone would not reveal it.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
  EXPECT_TRUE(ovltest::waitFor([&] { return !alive(pids[0]); }, std::chrono::seconds(10)));
}
