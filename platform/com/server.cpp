// The local server: class objects listening on Unix sockets, their runtime and its threads.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/com/server_internal.h"
#include "platform/core/listenfds.h"
#include "platform/core/threads.h"

namespace ovl::com::detail::server {

// Keeps the table of class objects a process offers and runs the threads that serve them.
// Registering a local class starts the threads and binds a Unix socket, unless it is registered
// suspended, in which case resuming binds it. Accepted calls reach the workers through a queue,
// and revoking the last class stops the threads. The class table and the server's reference count
// share one lock, so that suspending when idle and creating an object cannot overlap. Thread start
// and stop have a separate lock, and the queue a third.
std::atomic<ServerCountHook> g_countHook{nullptr};
std::atomic<InlineCallFilter> g_inlineFilter{nullptr};

namespace {
std::mutex g_accessLock;
EndpointAccess g_access;
}  // namespace

EndpointAccess endpointAccess() {
  std::lock_guard<std::mutex> g(g_accessLock);
  return g_access;
}

void setEndpointAccess(const EndpointAccess& access) {
  std::lock_guard<std::mutex> g(g_accessLock);
  g_access = access;
}

// Reports just the crossings of zero: 1 to 0 calls the hook with true, 0 to 1 with false, and 1 to
// 2 not at all. Callers in this class run it after leaving mu_, so the hook may call back into the
// runtime.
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
    // The count stops at zero. A surplus release gives before and after both 0, and the hook is
    // not told.
    if (count_ > 0) --count_;
    after = count_;
  }
  notifyCount(before, after);
  return after;
}

// The reference is added under the lock, so a concurrent revoke cannot drop the last one first.
// The caller must release the factory.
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

// Reads the thread lists without locking; stopThreads calls it with lifeMu_ held, which keeps them
// unchanged.
bool Runtime::onRuntimeThread() {
  auto me = std::this_thread::get_id();
  for (auto& l : loops_)
    if (l->isMine()) return true;
  for (auto& w : workers_)
    if (w.get_id() == me) return true;
  return false;
}

// Does nothing when the threads already run. The thread counts are taken from the limits at this
// moment, so raising them later does not add threads to a running server.
void Runtime::ensureStarted() {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (started_) return;
  {
    std::lock_guard<std::mutex> q(qmu_);
    // An earlier stopThreads left this true, and new workers would return as soon as the queue was
    // empty.
    stopWorkers_ = false;
  }
  unsigned n = limits().workerThreads;
  for (unsigned i = 0; i < n; ++i) workers_.push_back(ovl::platform::startThread([this] { workerLoop(); }));
  unsigned io = limits().ioThreads;
  // Half the processors, kept between 1 and 4: 2 processors give 1 loop, 6 give 3 and 16 give 4.
  // An unknown count of 0 gives 1.
  if (io == 0) io = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  // The first loop is told apart from the rest by this flag, and it is the one Runtime::wake
  // wakes.
  for (unsigned i = 0; i < io; ++i) loops_.push_back(std::make_unique<IoLoop>(*this, i == 0));
  for (auto& l : loops_) l->start();
  started_ = true;
}

void Runtime::stopThreads() {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (!started_) return;
  // A thread cannot join itself. In this case started_ stays true, so a later registration goes on
  // with the threads that are still there.
  if (onRuntimeThread()) {
    log(3, "class objects revoked from inside a call; the server threads stay until exit");
    return;
  }
  for (auto& l : loops_) l->stop();
  {
    std::lock_guard<std::mutex> q(qmu_);
    // Set under the queue's lock, so that a worker between testing the condition and going to
    // sleep cannot miss the notification.
    stopWorkers_ = true;
  }
  qcv_.notify_all();
  // Waits until the queue is drained, because a worker returns only when it finds it empty.
  for (auto& w : workers_) w.join();
  workers_.clear();
  loops_.clear();  // after the workers: a call they served may still wake its loop
  started_ = false;
}

// Must be called without mu_ held by the methods here, which keep lifeMu_ and mu_ from being
// nested; with no loops running it does nothing.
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
    // Runs after the queue's lock is gone, so a long call does not keep other workers from taking
    // theirs.
    task();
  }
}

// Called with mu_ held. On success the entry has its descriptor, path and inode number; on failure
// it is left as it was, and the caller decides whether to keep it. An entry that already listens
// is left alone.
HRESULT Runtime::listen(ClassEntry& e) {
  if (e.listenFd >= 0) return S_OK;
  ClassRegistration reg = readClassRegistration(e.clsid);
  if (!prepareEndpointDir(reg.perUser)) return E_ACCESSDENIED;
  std::string path = endpointPath(e.clsid, reg.perUser);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator must fit too: with a sun_path of 108 bytes, 107 characters pass and 108 are
  // refused.
  if (path.size() >= sizeof addr.sun_path) {
    log(4, "endpoint path too long: %s", path.c_str());
    return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const EndpointAccess access = endpointAccess();

  // A socket the service manager listens on for the class: connections that came while no server
  // ran wait in it, and a connection starts the server again after it ended.
  if (int handed = ovl::platform::handedListeningSocket(path); handed >= 0) {
    struct stat st{};
    // O_NONBLOCK is added to the flags already set. Passing -1 as the owner leaves the owner
    // unchanged, and a negative access.group leaves the group unchanged.
    if (::fcntl(handed, F_SETFL, ::fcntl(handed, F_GETFL) | O_NONBLOCK) != 0 || ::stat(path.c_str(), &st) != 0 ||
        (access.group >= 0 && ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) ||
        ::chmod(path.c_str(), access.mode & 0777) != 0) {
      int err = errno;
      ::close(handed);
      log(4, "cannot use the socket handed over at %s: %s", path.c_str(), std::strerror(err));
      return hrFromErrno(err);
    }
    log(2, "class %s listens on the socket handed over at %s", formatGuid(e.clsid).c_str(), path.c_str());
    e.listenFd = handed;
    e.path = path;
    e.ino = st.st_ino;
    // Tells unlisten to leave the socket file in place.
    e.handed = true;
    return S_OK;
  }

  // Serialises servers of the same class that start at the same moment.
  std::string lockPath = endpointDir(reg.perUser) + "/" + formatGuid(e.clsid) + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
  // Closing the descriptor ends the lock. The lock file itself stays, since removing it would let
  // two servers hold locks on different files of the same name.
  auto unlock = [&] {
    if (lockFd >= 0) ::close(lockFd);
  };

  struct stat st{};
  // A socket file alone does not prove a live server, so a connection is tried. Being accepted, or
  // EAGAIN from a full backlog, means somebody still listens.
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = probe >= 0 ? ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
    // Saved before close, which may change errno; the failure branches below save it for the same
    // reason.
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
  // Who may connect is settled before the socket listens, so nobody slips in meanwhile.
  if ((access.group >= 0 && ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) ||
      ::chmod(path.c_str(), access.mode & 0777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    unlock();
    log(4, "cannot set the access of %s: %s", path.c_str(), std::strerror(err));
    return hrFromErrno(err);
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    unlock();
    return hrFromErrno(err);
  }
  ::stat(path.c_str(), &st);
  // Held until the inode number has been read, so another server starting at the same moment
  // cannot replace the file in between.
  unlock();
  e.listenFd = fd;
  e.path = path;
  e.ino = st.st_ino;
  return S_OK;
}

// Called with mu_ held. The descriptor is not closed here but put on listenersToClose_, and
// callers wake the first loop after unlocking. Clearing the entry's fields lets listen bind it
// afresh on resume.
void Runtime::unlisten(ClassEntry& e) {
  if (e.listenFd < 0) return;
  struct stat st{};
  // Only our own socket file: a newer server of the class may have taken the name meanwhile. A
  // handed socket keeps its name, so that the next connection starts the server again.
  if (!e.handed && ::stat(e.path.c_str(), &st) == 0 && st.st_ino == e.ino) ::unlink(e.path.c_str());
  listenersToClose_.push_back(e.listenFd);
  e.listenFd = -1;
  e.path.clear();
  e.handed = false;
}

// On success the table holds its own reference to the factory; on failure neither the reference
// nor the cookie is handed out. The threads are started before mu_ is taken.
HRESULT Runtime::registerClass(REFCLSID clsid, IClassFactory* f, DWORD ctx, DWORD flags, DWORD* cookie) {
  if (ctx & CLSCTX_LOCAL_SERVER) ensureStarted();
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Two entries for one class may coexist if their contexts share no bit, such as one in-process
    // and one local.
    for (auto& e : classes_)
      if (e.clsid == clsid && (e.ctx & ctx)) return CO_E_OBJISREG;
    ClassEntry e;
    e.cookie = nextCookie_++;
    e.clsid = clsid;
    e.factory = f;
    e.ctx = ctx;
    e.flags = flags;
    e.suspended = (flags & REGCLS_SUSPENDED) != 0;
    // A suspended class gets no socket yet; resume binds it.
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

// An unknown cookie gives E_INVALIDARG and changes nothing.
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
  // Released outside mu_, since the factory's destructor may run code that calls back into the
  // runtime.
  f->Release();
  if (last) stopThreads();
  return S_OK;
}

// A class that cannot listen is marked suspended again, so a later call retries it. The others are
// still resumed, and the first failure is returned.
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

// Also marks in-process entries, which inproc then skips. Classes stay registered with their
// cookies and can be resumed.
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
    // Tested under the lock that doCreate holds when it raises the count. A creation therefore
    // either counts first and makes this return false, or finds its class suspended.
    if (count_ != 0) return false;
    for (auto& e : classes_) {
      e.suspended = true;
      unlisten(e);
    }
  }
  wake();
  return true;
}

}  // namespace ovl::com::detail::server

namespace ovl::com::detail {

namespace {
struct InstalledServer {
  CLSID clsid;
  IClassFactory* factory;
};
std::mutex g_installedLock;
// Built on first use, so a static initializer in another source file may install a server before
// this file's own statics are set up.
std::vector<InstalledServer>& installedServers() {
  static std::vector<InstalledServer> servers;
  return servers;
}
}  // namespace

// Classes registered at run time win over installed ones, and among installed entries of the same
// class the earliest wins. The caller receives a reference of its own.
IClassFactory* findInprocClass(REFCLSID clsid) {
  if (IClassFactory* f = server::Runtime::get().inproc(clsid)) return f;
  std::lock_guard<std::mutex> g(g_installedLock);
  for (auto& s : installedServers())
    if (s.clsid == clsid) {
      s.factory->AddRef();
      return s.factory;
    }
  return nullptr;
}

}  // namespace ovl::com::detail


namespace ovl::com {

// The reference taken here is kept, as entries are not removed from this list.
void installInprocServer(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return;
  factory->AddRef();
  std::lock_guard<std::mutex> g(detail::g_installedLock);
  detail::installedServers().push_back({clsid, factory});
}

void setServerCountHook(ServerCountHook hook) { detail::server::g_countHook.store(hook); }
void setEndpointAccess(const EndpointAccess& access) { detail::server::setEndpointAccess(access); }
void setInlineCallFilter(InlineCallFilter filter) { detail::server::g_inlineFilter.store(filter); }
ULONG serverProcessCount() { return detail::server::Runtime::get().count(); }
ULONG addServerReference() { return detail::server::Runtime::get().addRef(); }
ULONG releaseServerReference() { return detail::server::Runtime::get().release(); }
bool suspendClassObjectsIfIdle() { return detail::server::Runtime::get().suspendIfIdle(); }

}  // namespace ovl::com

using ovl::com::detail::server::Runtime;

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  if (!ovl::com::detail::apartmentReady()) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER))) return E_INVALIDARG;
  void* f = nullptr;
  // The query adds a reference that is released below whatever registerClass returns, because the
  // table takes its own.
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
