// The loopback log path: cutting a byte stream into messages, parsing one message, and messages per
// second through a running ZEL::Server on 127.0.0.1 into an owner that only counts them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "logserver/LogMessage.h"
#include "logserver/MessageFramer.h"
#include "logserver/Server.h"

namespace {

// An action message as an application sends it: name and data Base64-encoded.
const std::string kActionMsg =
    "{\"msg_type\": 14, \"appid\": \"QmVuY2hBcHAxLjAuMAAA\", \"log_type\": 0, "
    "\"actname\": \"TWFpbldpbmRvdy5Ub29sYmFyLkV4cG9ydA==\", "
    "\"actdata\": \"Zm9ybWF0PXBkZjtwYWdlcz0xMjtzaXplPUE0O2NvbG91cj15ZXM=\"}";
const std::string kHeartbeatMsg = "{\"msg_type\": 17, \"appid\": \"QmVuY2hBcHAxLjAuMAAA\"}";

void BM_FramerWholeMessage(benchmark::State& state) {
  ZEL::MessageFramer framer;
  std::vector<ZEL::MessageFramer::Piece> out;
  for (auto _ : state) {
    out.clear();
    framer.feed(kActionMsg.data(), kActionMsg.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != 1 || out[0].kind != ZEL::MessageFramer::Kind::Message) state.SkipWithError("not one message");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kActionMsg.size()));
}
BENCHMARK(BM_FramerWholeMessage);

// Many messages back to back, arriving in reads of the server's size (2047 bytes); items are messages.
void BM_FramerStream(benchmark::State& state) {
  constexpr int kMessages = 1000;
  constexpr std::size_t kRead = 2047;
  std::string stream;
  for (int i = 0; i < kMessages; ++i) stream += kActionMsg;
  ZEL::MessageFramer framer;
  std::vector<ZEL::MessageFramer::Piece> out;
  out.reserve(kMessages);
  for (auto _ : state) {
    out.clear();
    for (std::size_t at = 0; at < stream.size(); at += kRead)
      framer.feed(stream.data() + at, std::min(kRead, stream.size() - at), out);
    if (out.size() != kMessages) {
      state.SkipWithError("the stream did not give every message");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_FramerStream);

void BM_ParseLogMessage(benchmark::State& state, const std::string* text) {
  ZEL::LogMessage msg;  // one record for every message, as the engine queue keeps it
  for (auto _ : state) {
    if (!ZEL::parseLogMessage(*text, msg)) {
      state.SkipWithError("the message was rejected");
      break;
    }
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseLogMessage, action, &kActionMsg);
BENCHMARK_CAPTURE(BM_ParseLogMessage, heartbeat, &kHeartbeatMsg);

// ---- through the server ----

// Counts the messages the server hands over; an empty text (a connection that ended) is not one.
class CountingOwner : public ZEL::ServerOwner {
 public:
  void pushMsgNode(std::string text, int) override {
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    ++count_;
    if (count_ >= target_) cv_.notify_one();
  }
  // Waits until n messages have arrived in all; false after a minute.
  bool waitFor(std::int64_t n) {
    std::unique_lock<std::mutex> g(mu_);
    target_ = n;
    return cv_.wait_for(g, std::chrono::minutes(1), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
  std::int64_t target_ = 0;
};

struct Served {
  ovlbench::BenchRoot root;
  CountingOwner owner;
  std::unique_ptr<ZEL::Server> server;
  std::int64_t sent = 0;

  Served() {
    ZEL::ServerSettings s;
    s.basePort = ovlbench::freeLoopbackPort();
    s.portStep = 1;
    server = std::make_unique<ZEL::Server>(&owner, s);
    server->start();
  }
  ~Served() { server.reset(); }  // stops and joins the server thread
};

std::unique_ptr<Served> g_served;
void startServer(const benchmark::State&) { g_served = std::make_unique<Served>(); }
void stopServer(const benchmark::State&) { g_served.reset(); }

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One connection kept open; one iteration writes Arg messages at once and waits until the owner
// has all of them. Items are messages.
void BM_ServerStream(benchmark::State& state) {
  Served& s = *g_served;
  int fd = s.server->port() ? connectTo(s.server->port()) : -1;
  if (fd < 0) {
    state.SkipWithError("cannot connect to the server");
    return;
  }
  const auto burst = state.range(0);
  std::string chunk;
  for (std::int64_t i = 0; i < burst; ++i) chunk += kActionMsg;
  for (auto _ : state) {
    s.sent += burst;
    if (!sendAll(fd, chunk) || !s.owner.waitFor(s.sent)) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_ServerStream)->ArgName("burst")->Arg(1)->Arg(1000)->Setup(startServer)->Teardown(stopServer)->UseRealTime();

// What an application that connects for every report costs: connect, one message, close.
void BM_ServerConnectionPerMessage(benchmark::State& state) {
  Served& s = *g_served;
  const std::uint16_t port = s.server->port();
  for (auto _ : state) {
    int fd = port ? connectTo(port) : -1;
    if (fd < 0) {
      state.SkipWithError("cannot connect to the server");
      break;
    }
    ++s.sent;
    bool ok = sendAll(fd, kActionMsg) && s.owner.waitFor(s.sent);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("the message did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerConnectionPerMessage)->Setup(startServer)->Teardown(stopServer)->UseRealTime();

}  // namespace

// The framer and parser benchmarks need no root, but a rejected message would write the log.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovlbench::BenchRoot root;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
