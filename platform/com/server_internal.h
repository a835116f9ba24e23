// Inside the local server: the connection and class records, the runtime that owns the class
// objects and threads (server.cpp), the I/O loops that read and write connections (server_io.cpp)
// and the dispatch of the calls they carry (server_calls.cpp).
#pragma once
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/comimpl.h"
#include "platform/com/wire.h"
#include "platform/core/usershare.h"

namespace ovl::com::detail::server {

constexpr int kMaxInflightPerConnection = 16;
constexpr std::size_t kReadChunk = 64 * 1024;
// Replies a client has not read, beyond what the socket holds: past this its connection is closed,
// so that a client that never reads costs the server a bounded amount and nobody else waits on it.
constexpr std::size_t kMaxUnsentBytes = 1 << 20;
// Refused connections held open until their client has been told why; more are closed at once.
constexpr unsigned kMaxRefusedOpen = 32;
// A refused client has this long to send its first request.
constexpr auto kRefusedWait = std::chrono::seconds(1);

extern std::atomic<ServerCountHook> g_countHook;
extern std::atomic<InlineCallFilter> g_inlineFilter;
EndpointAccess endpointAccess();
void setEndpointAccess(const EndpointAccess& access);

class IoLoop;

inline bool singleUse(DWORD flags) { return (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0; }

struct Exported {
  IUnknown* unk = nullptr;
  IDispatch* disp = nullptr;
};

struct Conn {
  int fd = -1;
  unsigned long long id = 0;
  CLSID clsid = GUID_NULL;
  IoLoop* loop = nullptr;  // the one thread that reads it
  std::vector<std::uint8_t> in;  // an incomplete frame, or frames held back (I/O thread only)
  uid_t uid = 0;                 // the peer's user id, group and process, as it connected
  gid_t gid = 0;
  pid_t pid = 0;
  std::size_t accounted = 0;     // in.size() as counted in its user's share (I/O thread only)
  std::chrono::steady_clock::time_point lastActive;  // I/O thread only
  HRESULT refusal = S_OK;        // not served: its first request is answered with this, then it is closed
  std::atomic<int> objectCount{0};
  std::mutex writeMu;  // guards out and outOff
  std::vector<std::uint8_t> out;  // reply bytes the socket did not take yet
  std::size_t outOff = 0;
  std::atomic<bool> pendingOut{false};
  std::mutex objMu;
  std::map<std::uint32_t, Exported> objects;
  std::uint32_t nextObject = 1;
  bool closed = false;
  std::atomic<int> inflight{0};
  bool backlog = false;  // complete frames wait in `in` for the in-flight count to fall (I/O thread only)
  std::atomic<bool> broken{false};
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

struct ClassEntry {
  DWORD cookie = 0;
  CLSID clsid = GUID_NULL;
  IClassFactory* factory = nullptr;
  DWORD ctx = 0;
  DWORD flags = 0;
  bool suspended = false;
  bool usedOnce = false;
  int listenFd = -1;
  std::string path;
  ino_t ino = 0;
  bool handed = false;  // the socket came from the service manager, which keeps its name
};

inline HRESULT hrFromErrno(int e) { return e == EACCES || e == EPERM ? E_ACCESSDENIED : E_FAIL; }

class Runtime {
 public:
  static Runtime& get() {
    // Never destroyed: threads still serving at process exit end with the process.
    static Runtime* r = new Runtime();
    return *r;
  }

  HRESULT registerClass(REFCLSID clsid, IClassFactory* f, DWORD ctx, DWORD flags, DWORD* cookie);
  HRESULT revoke(DWORD cookie);
  HRESULT resume();
  HRESULT suspend();
  bool suspendIfIdle();
  ULONG addRef();
  ULONG release();
  ULONG count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }
  IClassFactory* inproc(REFCLSID clsid);

 private:
  Runtime() {
    // Frame buffers of up to a MiB come and go with connections; served from mmap they go back to
    // the system when freed, where the allocator's growing threshold would keep them in the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  }
  friend class IoLoop;
  void ensureStarted();
  void stopThreads();
  HRESULT listen(ClassEntry& e);
  void unlisten(ClassEntry& e);
  void workerLoop();
  void post(std::function<void()> task);
  // Tells the listening loop that the listeners changed.
  void wake();
  void handle(const std::shared_ptr<Conn>& c, wire::Message m, bool inlined);
  void reply(Conn& c, wire::Message& m);
  void doCreate(Conn& c, const wire::Message& req, wire::Message& rep);
  // The connection's object as IDispatch, with a reference for the caller; null with hr set when the
  // object is unknown or has no IDispatch.
  IDispatch* dispatchOf(Conn& c, std::uint32_t object, HRESULT& hr);
  void doNames(Conn& c, const wire::Message& req, wire::Message& rep);
  void doInvoke(Conn& c, const wire::Message& req, wire::Message& rep);
  void doRelease(Conn& c, const wire::Message& req, wire::Message& rep);
  void dropObjects(Conn& c);
  bool onRuntimeThread();

  std::mutex mu_;  // classes_, count_, listener state
  std::vector<ClassEntry> classes_;
  std::vector<int> listenersToClose_;
  DWORD nextCookie_ = 1;
  ULONG count_ = 0;

  std::mutex lifeMu_;  // start and stop of the threads
  bool started_ = false;
  std::vector<std::unique_ptr<IoLoop>> loops_;  // loops_[0] also accepts
  std::vector<std::thread> workers_;
  std::atomic<unsigned> nextLoop_{0};
  // What each user id holds (connections, bytes of incomplete frames), and one refusal line a
  // minute per user.
  ovl::platform::UserShares users_;
  std::atomic<unsigned> refusedOpen_{0};  // refused connections waiting to be told why
  std::atomic<unsigned long long> nextConnId_{1};

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool stopWorkers_ = false;

};

// One I/O thread and the connections it owns: it reads them, serves the calls that cannot block
// at once, hands the others to the pool, and writes what the sockets did not take at once.
class IoLoop {
 public:
  IoLoop(Runtime& rt, bool accepts);
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  void start();
  void stop();
  bool isMine() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }
  void wake();
  // Hands a new connection to this loop; any thread.
  void adopt(std::shared_ptr<Conn> c);

 private:
  void run();
  void acceptFrom(int listenFd, REFCLSID clsid);
  void readFrom(const std::shared_ptr<Conn>& c);
  void closeConn(std::shared_ptr<Conn> c);
  bool dispatchFrames(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t size);
  void flush(Conn& c);
  // Moves c's count of buffered bytes in its user's share to c->in.size(); false when that
  // passes the user's bound.
  bool account(Conn& c);
  int pollTimeoutMs();

  Runtime& rt_;
  const bool accepts_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex adoptMu_;
  std::vector<std::shared_ptr<Conn>> adopted_;
  std::map<int, std::shared_ptr<Conn>> conns_;  // this loop's thread only
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kReadChunk);  // reused for every read
  std::chrono::steady_clock::time_point lastBusy_{};  // when poll last found something to do
};

// The client of the call this thread serves (queryCaller).
bool caller(CallerIdentity& who);

// Tells the count hook when the count of objects and locks reaches zero or leaves it.
void notifyCount(ULONG before, ULONG after);

}  // namespace ovl::com::detail::server
