// The service's HTTP client of the statistics server: one reused libcurl easy handle (so the
// connection stays open between requests), one request at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "upload/ServerUrl.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace ZEL {

struct ReplySink;

// The limits of every request; tests pass smaller ones.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};   // to set up the connection
  std::chrono::milliseconds transfer{20000};  // for the whole request, its redirects included
  // The longest strategy reply that `get` returns; a longer one fails the request.
  std::size_t strategyReply = 16383;
  // The longest reply body to a post or a probe, which is thrown away; a longer one fails the
  // request, so that no server can keep the service reading.
  std::size_t discardedReply = 64 * 1024;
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

  // HEAD of the upload endpoint: true when the transfer completed.
  bool probe();
  // POST of one body to the upload endpoint: true when the transfer completed with a 2xx status.
  // An empty body is not sent and fails.
  bool post(const std::string& body);
  // GET of url; out receives the reply body only on success.
  bool get(const std::string& url, std::string& out);
  // Ends the request under way at once and fails every later one: the service is stopping. Safe
  // from any thread.
  void abort();

  // The server URL followed by "/v2/do" and by "/v2/server_status".
  const std::string& uploadEndpoint() const { return m_upload; }
  const std::string& strategyEndpoint() const { return m_strategy; }

 private:
  // Runs the request set up on the handle at url, following redirects to the same origin only,
  // all within one time limit. `sink` takes the body of each reply (cleared between them).
  bool perform(const std::string& url, ReplySink& sink);
  // One transfer through the multi handle, which a call of abort() wakes.
  int transfer(long timeoutMs);
  // Records a 2xx post in the registry, at most once a second.
  void notePosted();

  ServerSetting m_server;
  Limits m_limits;
  std::string m_upload;
  std::string m_strategy;
  // "scheme://host:port" of the server setting; empty when it cannot be read, so that no redirect
  // is followed.
  std::string m_origin;
  CURL* m_curl = nullptr;
  CURLM* m_multi = nullptr;
  curl_slist* m_headers = nullptr;
  std::atomic<bool> m_aborted{false};
  std::mutex m_lock;
  std::int64_t m_lastPostSaved = 0;  // guarded by m_lock
  bool m_lastPostUnsaved = false;    // said once in the log
};

}  // namespace ZEL
