// The service's HTTP client of the statistics server: one reused libcurl easy handle (so the
// connection stays open between requests), one request at a time.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "upload/ServerUrl.h"

typedef void CURL;
struct curl_slist;

namespace ZEL {

// The time limits of every request; tests pass shorter ones.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};   // to set up the connection
  std::chrono::milliseconds transfer{20000};  // for the whole request
};

class HttpClient {
 public:
  using Limits = HttpLimits;
  // A strategy reply holds at most kReplyBuffer - 1 bytes.
  static constexpr std::size_t kReplyBuffer = 16384;
  static constexpr long kMaxRedirects = 5;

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

  // The server URL followed by "/v2/do" and by "/v2/server_status".
  const std::string& uploadEndpoint() const { return m_upload; }
  const std::string& strategyEndpoint() const { return m_strategy; }

 private:
  bool perform(const char* what);
  // Records a 2xx post in the registry, at most once a second.
  void notePosted();

  ServerSetting m_server;
  std::string m_upload;
  std::string m_strategy;
  CURL* m_curl = nullptr;
  curl_slist* m_headers = nullptr;
  std::mutex m_lock;
  std::int64_t m_lastPostSaved = 0;  // guarded by m_lock
  bool m_lastPostUnsaved = false;    // said once in the log
};

}  // namespace ZEL
