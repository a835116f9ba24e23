// The I/O loops of the local server: accepting, reading frames, serving or handing on calls, and
// writing replies that the sockets did not take at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/com/server_internal.h"
#include "platform/core/threads.h"

namespace ovl::com::detail::server {

IoLoop::IoLoop(Runtime& rt, bool accepts) : rt_(rt), accepts_(accepts) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) log(4, "cannot create the wake pipe: %s", std::strerror(errno));
}

IoLoop::~IoLoop() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void IoLoop::start() { thread_ = ovl::platform::startThread([this] { run(); }); }

void IoLoop::stop() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void IoLoop::wake() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
}

void IoLoop::adopt(std::shared_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> g(adoptMu_);
    adopted_.push_back(std::move(c));
  }
  wake();
}

void IoLoop::closeConn(std::shared_ptr<Conn> c) {
  c->broken = true;  // read no more from it, even within this round of the loop
  conns_.erase(c->fd);
  if (c->refusal != S_OK) {
    rt_.refusedOpen_.fetch_sub(1);
  } else {
    rt_.users_.release(c->uid, c->accounted);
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
    c->gid = cred.gid;
    c->pid = cred.pid;
    c->lastActive = std::chrono::steady_clock::now();
    {
      // A refused client is told why in the answer to its first request; a flood of them is not.
      using Verdict = ovl::platform::UserShares::Verdict;
      const Verdict verdict = rt_.users_.take(cred.uid, {limits().maxConnections, limits().maxConnectionsPerUser});
      if (verdict != Verdict::Taken) {
        std::uint64_t held = 0;
        if (rt_.users_.logDue(cred.uid, held)) {
          char more[48] = "";
          if (held > 0) std::snprintf(more, sizeof more, " (%llu more since)", static_cast<unsigned long long>(held));
          log(3, "user %u: %s; connections refused%s", static_cast<unsigned>(cred.uid),
              verdict == Verdict::ServerFull ? "the server has no connection left" : "the user's share of connections is taken",
              more);
        }
        if (rt_.refusedOpen_.load() >= kMaxRefusedOpen) {
          ::close(cfd);
          continue;
        }
        rt_.refusedOpen_.fetch_add(1);
        c->refusal = HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP);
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
  const auto spin = spinTime(limits().ioSpinUs);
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
    // Dispatching a backlog may have made a connection readable again: look at once. Shortly after
    // a call, look again and again for a moment: the next call usually follows within microseconds.
    // Otherwise sleep until something happens: an idle server wakes for nothing.
    int n = 0;
    if (ready || now < lastBusy_ + spin) {
      do n = ::poll(fds.data(), fds.size(), 0);
      while (n == 0 && !ready && !stop_ && std::chrono::steady_clock::now() < lastBusy_ + spin);
    }
    if (n == 0 && !ready) n = ::poll(fds.data(), fds.size(), pollTimeoutMs());
    if (n > 0) lastBusy_ = std::chrono::steady_clock::now();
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
  const std::size_t buffered = rt_.users_.rebuffer(c.uid, c.accounted, c.in.size());
  c.accounted = c.in.size();
  if (buffered <= limits().maxBufferedPerUser) return true;
  std::uint64_t held = 0;
  if (rt_.users_.logDue(c.uid, held))
    log(3, "user %u: %zu bytes of incomplete calls waiting; connection %llu closed", static_cast<unsigned>(c.uid),
        buffered, c.id);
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

}  // namespace ovl::com::detail::server
