// The service's HTTP client of the statistics server: one reused connection (libcurl's easy handle
// here, a WinHTTP session on Windows), kept open between requests, one request at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "upload/RequestRecord.h"
#include "upload/ServerUrl.h"

namespace ZEL {

struct ReplySink;

// The limits of every request; tests pass smaller ones.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};   // to set up the connection
  std::chrono::milliseconds transfer{20000};  // for the whole request, its redirects included
  // The longest strategy reply that `get` returns; a longer one fails the request. ovl-statsd
  // refuses a configuration whose replies would pass it, so both read this one value.
  static constexpr std::size_t kStrategyReply = 1024 * 1024;
  std::size_t strategyReply = kStrategyReply;
  // The longest reply body to a post or a probe, which is thrown away; a longer one fails the
  // request, so that no server can keep the service reading.
  std::size_t discardedReply = 64 * 1024;
  // How long a post under way may still take once the service stops: the server may have taken
  // its rows, and only its answer lets them be deleted rather than sent again.
  std::chrono::milliseconds stopGrace{500};
};

class HttpClient {
 public:
  using Limits = HttpLimits;
  static constexpr int kMaxRedirects = 5;
  // A redirect target in the log is cut to this many characters.
  static constexpr int kLoggedTarget = 256;

  explicit HttpClient(ServerSetting server = readServerSetting(), Limits limits = Limits{});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Every request succeeds only when its last reply, after same-origin redirects, has a 2xx status;
  // any other status fails it with "HTTP ERROR: status %ld.".
  // HEAD of the upload endpoint: true when the server answered it.
  bool probe();
  // POST of one body to the upload endpoint. An empty body is not sent and fails.
  bool post(const std::string& body);
  // GET of url; out receives the reply body only on success.
  bool get(const std::string& url, std::string& out);
  // The service is stopping: a probe or get under way ends at once, a post under way once it is
  // answered or its stop grace has passed, and every later request fails unsent. Safe from any
  // thread.
  void stop();

  // The server URL followed by "/v2/do" and by "/v2/server_status".
  const std::string& uploadEndpoint() const { return m_upload; }
  const std::string& strategyEndpoint() const { return m_strategy; }

 private:
  // Runs the request set up on the handle at url, following redirects to the same origin only,
  // all within one time limit. `sink` takes the body of each reply (cleared between them); a
  // graced request is given the stop grace when the service stops.
  bool perform(const std::string& url, ReplySink& sink, bool graced);
  // One transfer, which a call of stop() ends.
  int transfer(long timeoutMs, bool graced);
  // Records how the request ended, for the operators' tools; a request the stop ended is not a
  // failure of the server.
  void note(RequestKind kind, bool ok);

  ServerSetting m_server;
  Limits m_limits;
  std::string m_upload;
  std::string m_strategy;
  // "scheme://host:port" of the server setting; empty when it cannot be read, so that no redirect
  // is followed.
  std::string m_origin;
  // The library's handles, of this system's HTTP library.
  struct Transport;
  std::unique_ptr<Transport> m_transport;
  std::atomic<bool> m_stopped{false};
  std::atomic<std::int64_t> m_graceEnd{0};  // steady-clock milliseconds, set before m_stopped
  std::mutex m_lock;
  // Guarded by m_lock: how the last request failed (the status of its last reply, 0 without one,
  // and the words of its log line), and the record of them.
  long m_failStatus = 0;
  std::string m_failDetail;
  RequestRecord m_record;
};

}  // namespace ZEL
