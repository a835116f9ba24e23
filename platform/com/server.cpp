// The local server: class objects listening on Unix sockets, calls served on a pool of threads.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/threads.h"
#include "platform/com/comimpl.h"
#include "platform/com/wire.h"

namespace ovl::com::detail {

namespace {

constexpr int kMaxInflightPerConnection = 16;
constexpr std::size_t kReadChunk = 64 * 1024;
// Replies a client has not read, beyond what the socket holds: past this its connection is closed,
// so that a client that never reads costs the server a bounded amount and nobody else waits on it.
constexpr std::size_t kMaxUnsentBytes = 1 << 20;
// Refused connections held open until their client has been told why; more are closed at once.
constexpr unsigned kMaxRefusedOpen = 32;
// A refused client has this long to send its first request.
constexpr auto kRefusedWait = std::chrono::seconds(1);

std::atomic<ServerCountHook> g_countHook{nullptr};
std::atomic<InlineCallFilter> g_inlineFilter{nullptr};

class IoLoop;

bool singleUse(DWORD flags) { return (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0; }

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
  uid_t uid = 0;                 // the peer's user id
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
};

HRESULT hrFromErrno(int e) { return e == EACCES || e == EPERM ? E_ACCESSDENIED : E_FAIL; }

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
  std::atomic<unsigned> connections_{0};
  // What each user id holds: connections, bytes of incomplete frames, when its last refusal was logged.
  struct UserShare {
    unsigned connections = 0;
    std::size_t buffered = 0;
    std::chrono::steady_clock::time_point lastLog{};
  };
  std::mutex usersMu_;
  std::map<uid_t, UserShare> users_;
  std::atomic<unsigned> refusedOpen_{0};  // refused connections waiting to be told why
  // At most one line a minute per user and kind.
  bool dueForLog(UserShare& u) {
    auto now = std::chrono::steady_clock::now();
    if (u.lastLog != std::chrono::steady_clock::time_point{} && now - u.lastLog < std::chrono::minutes(1)) return false;
    u.lastLog = now;
    return true;
  }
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
  IoLoop(Runtime& rt, bool accepts) : rt_(rt), accepts_(accepts) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) log(4, "cannot create the wake pipe: %s", std::strerror(errno));
  }
  ~IoLoop() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  void start() { thread_ = ovl::platform::startThread([this] { run(); }); }
  void stop() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
  }
  bool isMine() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }
  void wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
  }
  // Hands a new connection to this loop; any thread.
  void adopt(std::shared_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> g(adoptMu_);
      adopted_.push_back(std::move(c));
    }
    wake();
  }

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
};

void notifyCount(ULONG before, ULONG after) {
  ServerCountHook hook = g_countHook.load();
  if (!hook) return;
  if (before > 0 && after == 0) hook(true);
  if (before == 0 && after > 0) hook(false);
}

ULONG Runtime::addRef() {
  ULONG before, after;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = count_;
    after = ++count_;
  }
  notifyCount(before, after);
  return after;
}

ULONG Runtime::release() {
  ULONG before, after;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = count_;
    if (count_ > 0) --count_;
    after = count_;
  }
  notifyCount(before, after);
  return after;
}

IClassFactory* Runtime::inproc(REFCLSID clsid) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& e : classes_) {
    if (e.clsid == clsid && (e.ctx & CLSCTX_INPROC_SERVER) && !e.suspended) {
      e.factory->AddRef();
      return e.factory;
    }
  }
  return nullptr;
}

bool Runtime::onRuntimeThread() {
  auto me = std::this_thread::get_id();
  for (auto& l : loops_)
    if (l->isMine()) return true;
  for (auto& w : workers_)
    if (w.get_id() == me) return true;
  return false;
}

void Runtime::ensureStarted() {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (started_) return;
  {
    std::lock_guard<std::mutex> q(qmu_);
    stopWorkers_ = false;
  }
  unsigned n = limits().workerThreads;
  for (unsigned i = 0; i < n; ++i) workers_.push_back(ovl::platform::startThread([this] { workerLoop(); }));
  unsigned io = limits().ioThreads;
  if (io == 0) io = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 0; i < io; ++i) loops_.push_back(std::make_unique<IoLoop>(*this, i == 0));
  for (auto& l : loops_) l->start();
  started_ = true;
}

void Runtime::stopThreads() {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (!started_) return;
  if (onRuntimeThread()) {
    log(3, "class objects revoked from inside a call; the server threads stay until exit");
    return;
  }
  for (auto& l : loops_) l->stop();
  {
    std::lock_guard<std::mutex> q(qmu_);
    stopWorkers_ = true;
  }
  qcv_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  loops_.clear();  // after the workers: a call they served may still wake its loop
  started_ = false;
}

void Runtime::wake() {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (!loops_.empty()) loops_[0]->wake();
}

void Runtime::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> q(qmu_);
    queue_.push_back(std::move(task));
  }
  qcv_.notify_one();
}

void Runtime::workerLoop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> q(qmu_);
      qcv_.wait(q, [this] { return stopWorkers_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every queued call has been served
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

HRESULT Runtime::listen(ClassEntry& e) {
  if (e.listenFd >= 0) return S_OK;
  ClassRegistration reg = readClassRegistration(e.clsid);
  if (!prepareEndpointDir(reg.perUser)) return E_ACCESSDENIED;
  std::string path = endpointPath(e.clsid, reg.perUser);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    log(4, "endpoint path too long: %s", path.c_str());
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Serialises servers of the same class that start at the same moment.
  std::string lockPath = endpointDir(reg.perUser) + "/" + formatGuid(e.clsid) + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
  auto unlock = [&] {
    if (lockFd >= 0) ::close(lockFd);
  };

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = probe >= 0 ? ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
    int err = errno;
    if (probe >= 0) ::close(probe);
    if (rc == 0 || err == EAGAIN) {
      unlock();
      log(3, "class %s is already served by another process", formatGuid(e.clsid).c_str());
      return CO_E_OBJISREG;
    }
    ::unlink(path.c_str());  // left behind by a server that is gone
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    unlock();
    return hrFromErrno(errno);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    unlock();
    log(4, "cannot bind %s: %s", path.c_str(), std::strerror(err));
    return hrFromErrno(err);
  }
  // Any local user may connect and call.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    unlock();
    return hrFromErrno(err);
  }
  ::stat(path.c_str(), &st);
  unlock();
  e.listenFd = fd;
  e.path = path;
  e.ino = st.st_ino;
  return S_OK;
}

void Runtime::unlisten(ClassEntry& e) {
  if (e.listenFd < 0) return;
  struct stat st{};
  // Only our own socket file: a newer server of the class may have taken the name meanwhile.
  if (::stat(e.path.c_str(), &st) == 0 && st.st_ino == e.ino) ::unlink(e.path.c_str());
  listenersToClose_.push_back(e.listenFd);
  e.listenFd = -1;
  e.path.clear();
}

HRESULT Runtime::registerClass(REFCLSID clsid, IClassFactory* f, DWORD ctx, DWORD flags, DWORD* cookie) {
  if (ctx & CLSCTX_LOCAL_SERVER) ensureStarted();
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& e : classes_)
      if (e.clsid == clsid && (e.ctx & ctx)) return CO_E_OBJISREG;
    ClassEntry e;
    e.cookie = nextCookie_++;
    e.clsid = clsid;
    e.factory = f;
    e.ctx = ctx;
    e.flags = flags;
    e.suspended = (flags & REGCLS_SUSPENDED) != 0;
    if ((ctx & CLSCTX_LOCAL_SERVER) && !e.suspended) hr = listen(e);
    if (SUCCEEDED(hr)) {
      f->AddRef();
      *cookie = e.cookie;
      classes_.push_back(e);
    }
  }
  wake();
  return hr;
}

HRESULT Runtime::revoke(DWORD cookie) {
  IClassFactory* f = nullptr;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = classes_.begin(); it != classes_.end(); ++it) {
      if (it->cookie != cookie) continue;
      unlisten(*it);
      f = it->factory;
      classes_.erase(it);
      break;
    }
    last = classes_.empty();
  }
  if (!f) return E_INVALIDARG;
  wake();
  f->Release();
  if (last) stopThreads();
  return S_OK;
}

HRESULT Runtime::resume() {
  HRESULT first = S_OK;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& e : classes_) {
      if (!e.suspended) continue;
      e.suspended = false;
      if (!(e.ctx & CLSCTX_LOCAL_SERVER)) continue;
      HRESULT hr = listen(e);
      if (FAILED(hr)) {
        e.suspended = true;
        if (SUCCEEDED(first)) first = hr;
      }
    }
  }
  wake();
  return first;
}

HRESULT Runtime::suspend() {
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& e : classes_) {
      e.suspended = true;
      unlisten(e);
    }
  }
  wake();
  return S_OK;
}

bool Runtime::suspendIfIdle() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ != 0) return false;
    for (auto& e : classes_) {
      e.suspended = true;
      unlisten(e);
    }
  }
  wake();
  return true;
}

void IoLoop::closeConn(std::shared_ptr<Conn> c) {
  c->broken = true;  // read no more from it, even within this round of the loop
  conns_.erase(c->fd);
  if (c->refusal != S_OK) {
    rt_.refusedOpen_.fetch_sub(1);
  } else {
    rt_.connections_.fetch_sub(1);
    std::lock_guard<std::mutex> g(rt_.usersMu_);
    auto& u = rt_.users_[c->uid];
    u.connections--;
    u.buffered -= c->accounted;
    if (u.connections == 0) rt_.users_.erase(c->uid);
  }
  c->accounted = 0;
  std::vector<std::uint8_t>().swap(c->in);
  ::shutdown(c->fd, SHUT_RDWR);
  rt_.post([rt = &rt_, c] { rt->dropObjects(*c); });
}

void IoLoop::acceptFrom(int listenFd, REFCLSID clsid) {
  while (true) {
    int cfd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(cfd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->uid = cred.uid;
    c->lastActive = std::chrono::steady_clock::now();
    {
      // A refused client is told why in the answer to its first request; a flood of them is not.
      std::lock_guard<std::mutex> g(rt_.usersMu_);
      auto& u = rt_.users_[cred.uid];
      bool full = rt_.connections_.load() >= limits().maxConnections;
      if (full || u.connections >= limits().maxConnectionsPerUser) {
        if (rt_.dueForLog(u))
          log(3, "user %u: %s; connections refused", static_cast<unsigned>(cred.uid),
              full ? "the server has no connection left" : "the user's share of connections is taken");
        if (u.connections == 0) rt_.users_.erase(cred.uid);
        if (rt_.refusedOpen_.load() >= kMaxRefusedOpen) {
          ::close(cfd);
          continue;
        }
        rt_.refusedOpen_.fetch_add(1);
        c->refusal = HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP);
      } else {
        u.connections++;
        rt_.connections_.fetch_add(1);
      }
    }
    c->fd = cfd;
    c->id = rt_.nextConnId_.fetch_add(1);
    c->clsid = clsid;
    // Spread over the loops, so that several clients are read and served on several threads.
    IoLoop* to = rt_.loops_[rt_.nextLoop_.fetch_add(1) % rt_.loops_.size()].get();
    c->loop = to;
    if (to == this)
      conns_[cfd] = std::move(c);
    else
      to->adopt(std::move(c));
  }
}

void IoLoop::run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Conn>> polled;
  struct Listener {
    int fd;
    CLSID clsid;
  };
  std::vector<Listener> listeners;
  while (!stop_) {
    if (accepts_) {
      std::lock_guard<std::mutex> g(rt_.mu_);
      for (int fd : rt_.listenersToClose_) ::close(fd);
      rt_.listenersToClose_.clear();
      listeners.clear();
      for (auto& e : rt_.classes_)
        if (e.listenFd >= 0) listeners.push_back({e.listenFd, e.clsid});
    }
    {
      std::lock_guard<std::mutex> g(adoptMu_);
      for (auto& c : adopted_) conns_[c->fd] = std::move(c);
      adopted_.clear();
    }
    fds.clear();
    polled.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    // Broken connections (a write failed, replies backed up) are closed here, on their own loop,
    // and so are those that held no object for the idle time-out.
    bool ready = false;
    const auto now = std::chrono::steady_clock::now();
    const auto idle = std::chrono::milliseconds(limits().idleConnectionMs);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto c = (it++)->second;
      bool idleTooLong = c->objectCount.load() == 0 && c->inflight.load() == 0 && !c->pendingOut.load() &&
                         now - c->lastActive >= (c->refusal != S_OK ? std::chrono::duration_cast<std::chrono::milliseconds>(kRefusedWait) : idle);
      if (c->broken || idleTooLong) {
        closeConn(c);
        continue;
      }
      if (c->backlog && c->inflight.load() < kMaxInflightPerConnection) {
        if (!dispatchFrames(c, nullptr, 0)) {
          closeConn(c);
          continue;
        }
        ready = ready || !c->backlog;
      }
    }
    for (auto& [fd, c] : conns_) {
      // A backlog is read no further until its frames have been dispatched.
      short ev = c->inflight.load() < kMaxInflightPerConnection && !c->backlog ? POLLIN : 0;
      if (c->pendingOut.load()) ev |= POLLOUT;
      fds.push_back({fd, ev, 0});
      polled.push_back(c);
    }
    // Dispatching a backlog may have made a connection readable again: look at once. Otherwise
    // sleep until something happens: an idle server wakes for nothing.
    int n = ::poll(fds.data(), fds.size(), ready ? 0 : pollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      log(4, "poll failed: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      char b[64];
      while (::read(wake_[0], b, sizeof b) > 0) {
      }
    }
    for (size_t i = 0; i < listeners.size(); ++i)
      if (fds[1 + i].revents & POLLIN) acceptFrom(listeners[i].fd, listeners[i].clsid);
    size_t base = 1 + listeners.size();
    for (size_t i = 0; i < polled.size(); ++i) {
      auto& c = polled[i];
      short re = fds[base + i].revents;
      if (!re || c->broken) continue;
      if (re & POLLOUT) flush(*c);
      if (re & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
    }
  }
  if (accepts_) {
    std::lock_guard<std::mutex> g(rt_.mu_);
    for (int fd : rt_.listenersToClose_) ::close(fd);
    rt_.listenersToClose_.clear();
  }
  {
    std::lock_guard<std::mutex> g(adoptMu_);
    for (auto& c : adopted_) conns_[c->fd] = std::move(c);
    adopted_.clear();
  }
  while (!conns_.empty()) closeConn(conns_.begin()->second);
}

// Reads what the socket holds into the loop's one buffer (no zero-fill, no second read after a
// short one) and dispatches the complete frames; an incomplete one waits in c->in.
void IoLoop::readFrom(const std::shared_ptr<Conn>& c) {
  bool gone = false;
  for (int round = 0; round < 4 && !c->broken; ++round) {
    ssize_t r = ::recv(c->fd, buf_.data(), buf_.size(), 0);
    if (r <= 0) {
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
      break;
    }
    c->lastActive = std::chrono::steady_clock::now();
    if (!dispatchFrames(c, buf_.data(), static_cast<std::size_t>(r)) || !account(*c)) {
      closeConn(c);
      return;
    }
    if (static_cast<std::size_t>(r) < buf_.size() || c->backlog) break;
  }
  if (gone && !c->broken) closeConn(c);
}

bool IoLoop::account(Conn& c) {
  // A buffer that held a large frame is given back once the frame is gone.
  if (c.in.capacity() > kReadChunk && c.in.size() <= kReadChunk / 4) c.in.shrink_to_fit();
  if (c.refusal != S_OK || c.accounted == c.in.size()) return true;
  std::lock_guard<std::mutex> g(rt_.usersMu_);
  auto& u = rt_.users_[c.uid];
  u.buffered = u.buffered - c.accounted + c.in.size();
  c.accounted = c.in.size();
  if (u.buffered <= limits().maxBufferedPerUser) return true;
  if (rt_.dueForLog(u))
    log(3, "user %u: %zu bytes of incomplete calls waiting; connection %llu closed", static_cast<unsigned>(c.uid),
        u.buffered, c.id);
  return false;
}

// Until the next connection that holds no object reaches its idle time-out; -1 when none will.
int IoLoop::pollTimeoutMs() {
  auto now = std::chrono::steady_clock::now();
  auto idle = std::chrono::milliseconds(limits().idleConnectionMs);
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [fd, c] : conns_) {
    if (c->objectCount.load() > 0 || c->inflight.load() > 0) continue;
    auto due = c->lastActive + (c->refusal != S_OK ? std::chrono::duration_cast<std::chrono::milliseconds>(kRefusedWait) : idle);
    if (!next || due < *next) next = due;
  }
  if (!next) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
}

// Serves or posts the complete frames of c->in followed by data, no more than the in-flight limit
// allows; the rest stays in c->in as a backlog. False for a bad frame (logged), after which the
// connection is dropped.
bool IoLoop::dispatchFrames(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t size) {
  // Frames are taken straight from the read buffer when nothing is held back.
  const bool direct = c->in.empty();
  if (!direct && size > 0) c->in.insert(c->in.end(), data, data + size);
  const std::uint8_t* p = direct ? data : c->in.data();
  const std::size_t total = direct ? size : c->in.size();
  std::size_t start = 0;
  bool ok = true;
  c->backlog = false;
  InlineCallFilter filter = g_inlineFilter.load();
  while (start < total) {
    if (c->inflight.load() >= kMaxInflightPerConnection) {
      c->backlog = true;
      break;
    }
    wire::Message m;
    auto o = wire::decodeFrame(p + start, total - start, m);
    if (o.status == wire::DecodeStatus::NeedMore) break;
    if (o.status == wire::DecodeStatus::Error) {
      log(3, "connection %llu: bad frame (%s); dropped", c->id, o.error.c_str());
      ok = false;
      break;
    }
    start += o.consumed;
    if (c->refusal != S_OK) {
      wire::Message rep;
      rep.callId = m.callId;
      rep.type = m.type == wire::MsgType::CreateRequest ? wire::MsgType::CreateReply
                 : m.type == wire::MsgType::NamesRequest ? wire::MsgType::NamesReply
                 : m.type == wire::MsgType::InvokeRequest ? wire::MsgType::InvokeReply
                                                          : wire::MsgType::ReleaseReply;
      rep.hr = c->refusal;
      rt_.reply(*c, rep);
      c->broken = true;  // closed on the next round, after the answer is in the socket
      c->in.clear();
      return true;
    }
    if (m.type != wire::MsgType::CreateRequest && m.type != wire::MsgType::NamesRequest &&
        m.type != wire::MsgType::InvokeRequest && m.type != wire::MsgType::ReleaseRequest) {
      log(3, "connection %llu: bad frame (a reply sent to the server); dropped", c->id);
      ok = false;
      break;
    }
    bool inlined = filter != nullptr &&
                   ((m.type == wire::MsgType::InvokeRequest && filter(c->clsid, m.dispid)) ||
                    (m.type == wire::MsgType::NamesRequest && filter(c->clsid, DISPID_UNKNOWN)));
    c->inflight.fetch_add(1);
    if (inlined) {
      rt_.handle(c, std::move(m), true);
    } else {
      rt_.post([rt = &rt_, c, msg = std::move(m)]() mutable { rt->handle(c, std::move(msg), false); });
    }
  }
  if (!ok) return false;
  if (direct) {
    if (start < total) c->in.assign(p + start, p + total);
  } else {
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return true;
}

// Writes what is waiting; on the loop's thread when poll says the socket has room.
void IoLoop::flush(Conn& c) {
  std::lock_guard<std::mutex> g(c.writeMu);
  while (c.outOff < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outOff += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    c.broken = true;
    return;
  }
  c.out.clear();
  c.outOff = 0;
  c.pendingOut = false;
}

void Runtime::handle(const std::shared_ptr<Conn>& c, wire::Message m, bool inlined) {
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
  int before = c->inflight.fetch_sub(1);
  // A pool thread tells the loop when the connection may be read again or has bytes to write.
  if (!inlined && (before >= kMaxInflightPerConnection || c->pendingOut.load() || c->broken)) c->loop->wake();
}

// Sends at once what the socket takes; the rest waits for the connection's loop, so that no
// thread ever waits on a client that does not read.
void Runtime::reply(Conn& c, wire::Message& m) {
  auto bytes = wire::encodeFrame(m);
  if (bytes.size() - wire::kHeaderSize > wire::kMaxPayload) {
    wire::Message small;
    small.type = m.type;
    small.callId = m.callId;
    small.hr = E_OUTOFMEMORY;
    bytes = wire::encodeFrame(small);
  }
  std::lock_guard<std::mutex> g(c.writeMu);
  if (c.broken) return;
  std::size_t off = 0;
  if (c.outOff == c.out.size()) {
    while (off < bytes.size()) {
      ssize_t n = ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c.broken = true;
      return;
    }
    if (off == bytes.size()) return;
  }
  if (c.out.size() - c.outOff + bytes.size() - off > kMaxUnsentBytes) {
    log(3, "connection %llu: the client reads no replies; closed", c.id);
    c.broken = true;
    return;
  }
  c.out.insert(c.out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.end());
  c.pendingOut = true;
}

void Runtime::doCreate(Conn& c, const wire::Message& req, wire::Message& rep) {
  rep.type = wire::MsgType::CreateReply;
  IClassFactory* f = nullptr;
  HRESULT hr = S_OK;
  ULONG before = 0, after = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    ClassEntry* found = nullptr;
    for (auto& e : classes_)
      if (e.clsid == req.clsid && (e.ctx & CLSCTX_LOCAL_SERVER)) found = &e;
    if (!found || !(req.clsid == c.clsid)) {
      hr = found ? CLASS_E_CLASSNOTAVAILABLE : CO_E_SERVER_STOPPING;
    } else if (found->suspended || (singleUse(found->flags) && found->usedOnce)) {
      hr = CO_E_SERVER_STOPPING;
    } else {
      if (singleUse(found->flags)) found->usedOnce = true;
      f = found->factory;
      f->AddRef();
      before = count_;
      after = ++count_;
    }
  }
  if (!f) {
    rep.hr = hr;
    return;
  }
  notifyCount(before, after);
  void* obj = nullptr;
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
  if (SUCCEEDED(ex.unk->QueryInterface(IID_IDispatch, &d))) ex.disp = static_cast<IDispatch*>(d);
  bool kept = false;
  {
    std::lock_guard<std::mutex> g(c.objMu);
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
  std::vector<std::u16string> names = req.names;
  std::vector<LPOLESTR> ptrs;
  for (auto& n : names) ptrs.push_back(n.data());
  rep.dispids.assign(names.size(), DISPID_UNKNOWN);
  rep.hr = disp->GetIDsOfNames(IID_NULL, ptrs.data(), static_cast<UINT>(ptrs.size()), 0, rep.dispids.data());
  disp->Release();
}

void Runtime::doInvoke(Conn& c, const wire::Message& req, wire::Message& rep) {
  rep.type = wire::MsgType::InvokeReply;
  IDispatch* disp = dispatchOf(c, req.object, rep.hr);
  if (!disp) return;
  const std::size_t n = req.args.size();
  std::vector<VARIANT> vars(n);
  std::vector<LONG> longs(n, 0);
  std::vector<short> shorts(n, 0);
  std::vector<BSTR> strs(n, nullptr);
  HRESULT hr = S_OK;
  for (std::size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    const wire::Arg& a = req.args[i];
    VARIANT& v = vars[n - 1 - i];
    VariantInit(&v);
    VARTYPE vt = a.value.vt;
    if (a.dir == wire::ArgDir::In) {
      v.vt = vt;
      switch (vt) {
        case VT_I4: v.lVal = a.value.i4; break;
        case VT_I2: v.iVal = static_cast<short>(a.value.i4); break;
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
      v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
      switch (vt) {
        case VT_I4: case VT_UI4: case VT_ERROR: v.plVal = &longs[i]; break;
        case VT_I2: case VT_BOOL: v.piVal = &shorts[i]; break;
        case VT_BSTR: v.pbstrVal = &strs[i]; break;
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
    for (std::size_t i = 0; i < n; ++i) {
      const wire::Arg& a = req.args[i];
      if (a.dir != wire::ArgDir::Out) continue;
      wire::OutValue o;
      o.index = static_cast<std::uint16_t>(i);
      o.value.vt = a.value.vt;
      if (a.value.vt == VT_BSTR) {
        o.value.nullString = strs[i] == nullptr;
        if (strs[i]) o.value.str.assign(strs[i], SysStringLen(strs[i]));
      } else if (a.value.vt == VT_I2 || a.value.vt == VT_BOOL) {
        o.value.i4 = shorts[i];
      } else {
        o.value.i4 = longs[i];
      }
      rep.outs.push_back(std::move(o));
    }
    switch (result.vt) {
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
  for (auto& v : vars)
    if (!(v.vt & VT_BYREF)) VariantClear(&v);
  for (BSTR s : strs) SysFreeString(s);
  VariantClear(&result);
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
  release();
  rep.hr = S_OK;
}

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

}  // namespace

IClassFactory* findInprocClass(REFCLSID clsid) { return Runtime::get().inproc(clsid); }

}  // namespace ovl::com::detail

namespace ovl::com {

void setServerCountHook(ServerCountHook hook) { detail::g_countHook.store(hook); }
void setInlineCallFilter(InlineCallFilter filter) { detail::g_inlineFilter.store(filter); }
ULONG serverProcessCount() { return detail::Runtime::get().count(); }
bool suspendClassObjectsIfIdle() { return detail::Runtime::get().suspendIfIdle(); }

}  // namespace ovl::com

using ovl::com::detail::Runtime;

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  if (!ovl::com::detail::apartmentReady()) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER))) return E_INVALIDARG;
  void* f = nullptr;
  if (FAILED(pUnk->QueryInterface(IID_IClassFactory, &f)) || !f) return E_NOINTERFACE;
  auto* factory = static_cast<IClassFactory*>(f);
  HRESULT hr = Runtime::get().registerClass(rclsid, factory, dwClsContext, flags, lpdwRegister);
  factory->Release();
  return hr;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) { return Runtime::get().revoke(dwRegister); }
HRESULT CoResumeClassObjects() { return Runtime::get().resume(); }
HRESULT CoSuspendClassObjects() { return Runtime::get().suspend(); }
ULONG CoAddRefServerProcess() { return Runtime::get().addRef(); }
ULONG CoReleaseServerProcess() { return Runtime::get().release(); }
