#include "upload/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "servicelog/servicelog.h"

namespace ZEL {

struct HttpClient::Transport {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
};

// Where the body of each reply goes, and how much of it may come.
struct ReplySink {
  std::string* text;     // null: the body is thrown away
  std::size_t bound;     // bytes of one reply's body
  const char* tooLarge;  // the log's text when a reply passes the bound
  std::size_t used = 0;  // of the body
  bool overflowed = false;  // the reply passed a bound
  std::size_t raw = 0;   // of the body as it came, chunk framing included
  // Framing carries no body, so a server could send it without end: it may take as many bytes as
  // the body itself, and a little more.
  std::size_t rawBound() const { return 2 * bound + 4096; }
  void restart() {
    if (text) text->clear();
    used = raw = 0;
  }
};

namespace {

// How long one wait for the sockets lasts at most; a call of stop() ends it at once.
constexpr int kPollMs = 1000;

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t acceptHeader(char*, size_t size, size_t count, void*) { return size * count; }

// Takes the body while it stays within its bound; a longer one ends the transfer.
size_t writeReply(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t n = size * count;
  if (n > sink->bound - sink->used) {
    writeLog(4, "CURL ERROR: %s", sink->tooLarge);
    sink->overflowed = true;
    return 0;
  }
  if (sink->text) sink->text->append(data, n);
  sink->used += n;
  return n;
}

// Sees the body before it is taken apart into chunks; only counts it.
int countRaw(CURL*, curl_infotype type, char*, size_t size, void* user) {
  if (type == CURLINFO_DATA_IN && user) static_cast<ReplySink*>(user)->raw += size;
  return 0;
}

// Called as the transfer goes: ends one whose framing passes the bound.
int watchRaw(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<ReplySink*>(user);
  if (!sink || sink->raw <= sink->rawBound()) return 0;
  writeLog(4, "CURL ERROR: %s", sink->tooLarge);
  sink->overflowed = true;
  return 1;
}

std::string lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host:port" of a URL (its scheme's port when it names none, `port` when that is not
// 0); empty when the URL has no host.
std::string originOf(const std::string& url, long port) {
  CURLU* u = curl_url();
  char *scheme = nullptr, *host = nullptr, *ownPort = nullptr;
  std::string out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &ownPort, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = lower(scheme) + "://" + lower(host) + ":" + (port ? std::to_string(port) : std::string(ownPort));
  curl_free(scheme);
  curl_free(host);
  curl_free(ownPort);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

HttpClient::HttpClient(ServerSetting server, Limits limits)
    : m_server(std::move(server)),
      m_limits(limits),
      m_upload(m_server.url + "/v2/do"),
      m_strategy(m_server.url + "/v2/server_status"),
      m_origin(originOf(m_server.url, m_server.port)),
      m_transport(std::make_unique<Transport>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_transport->curl = curl_easy_init();
  m_transport->multi = curl_multi_init();
  m_transport->headers = curl_slist_append(m_transport->headers, "Content-Type: text/plain");
  m_transport->headers = curl_slist_append(m_transport->headers, "Connection: Keep-Alive");
  if (!m_transport->curl || !m_transport->multi) return;
  curl_easy_setopt(m_transport->curl, CURLOPT_HTTPHEADER, m_transport->headers);
  curl_easy_setopt(m_transport->curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(m_transport->curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, and only to the server itself: a reply must not send uploads
  // (and the deletes that follow their success) anywhere else.
  curl_easy_setopt(m_transport->curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(m_transport->curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_transport->curl, CURLOPT_HEADERFUNCTION, acceptHeader);
  curl_easy_setopt(m_transport->curl, CURLOPT_WRITEFUNCTION, writeReply);
  // The debug hook is the only one that sees a chunked body's framing; nothing is printed.
  curl_easy_setopt(m_transport->curl, CURLOPT_DEBUGFUNCTION, countRaw);
  curl_easy_setopt(m_transport->curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(m_transport->curl, CURLOPT_XFERINFOFUNCTION, watchRaw);
  curl_easy_setopt(m_transport->curl, CURLOPT_NOPROGRESS, 0L);
}

HttpClient::~HttpClient() {
  curl_slist_free_all(m_transport->headers);
  if (m_transport->curl) curl_easy_cleanup(m_transport->curl);
  if (m_transport->multi) curl_multi_cleanup(m_transport->multi);
  curl_global_cleanup();
}

void HttpClient::stop() {
  m_graceEnd.store(steadyMs() + m_limits.stopGrace.count());
  m_stopped.store(true);
  if (m_transport->multi) curl_multi_wakeup(m_transport->multi);
}

int HttpClient::transfer(long timeoutMs, bool graced) {
  curl_easy_setopt(m_transport->curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (m_stopped.load()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(m_transport->multi, m_transport->curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(m_transport->multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_transport->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      rc = msg->data.result;
      done = true;
    }
    if (done) break;
    // stop() sets the flag before it wakes the wait, so no stop is missed between the two.
    long waitMs = kPollMs;
    if (m_stopped.load()) {
      const std::int64_t left = m_graceEnd.load() - steadyMs();
      if (!graced || left <= 0) break;
      waitMs = std::min<long>(waitMs, static_cast<long>(left));
    }
    if (curl_multi_poll(m_transport->multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // A transfer that did not end is dropped with its connection.
  curl_multi_remove_handle(m_transport->multi, m_transport->curl);
  return rc;
}

bool HttpClient::perform(const std::string& first, ReplySink& sink, bool graced) {
  for (CURLoption option : {CURLOPT_WRITEDATA, CURLOPT_DEBUGDATA, CURLOPT_XFERINFODATA})
    curl_easy_setopt(m_transport->curl, option, &sink);
  curl_easy_setopt(m_transport->curl, CURLOPT_PORT, m_server.port);
  const auto deadline = std::chrono::steady_clock::now() + m_limits.transfer;
  std::string url = first;
  bool ok = false;
  m_failStatus = 0;
  m_failDetail.clear();
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(m_transport->curl, CURLOPT_URL, url.c_str());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const CURLcode rc = left > 0 ? static_cast<CURLcode>(transfer(static_cast<long>(left), graced)) : CURLE_OPERATION_TIMEDOUT;
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && m_stopped.load()) {
        writeLog(2, "%s", "HTTP request stopped.");
      } else {
        writeLog(4, "CURL ERROR: %s", curl_easy_strerror(rc));
        m_failDetail = sink.overflowed ? sink.tooLarge : curl_easy_strerror(rc);
      }
      break;
    }
    long status = 0;
    char* next = nullptr;
    curl_easy_getinfo(m_transport->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(m_transport->curl, CURLINFO_REDIRECT_URL, &next);
    if (status < 300 || status > 399 || !next) {
      // Only a 2xx reply is a success: a server that answers every request with an error must
      // count as unreachable, or the service would never fall back and end by its exit rule.
      ok = status >= 200 && status <= 299;
      if (!ok) writeLog(4, "HTTP ERROR: status %ld.", status);
      m_failStatus = status;
      break;
    }
    const std::string target = next;
    const int shown = static_cast<int>(std::min<std::size_t>(target.size(), kLoggedTarget));
    const char* cut = target.size() > static_cast<std::size_t>(kLoggedTarget) ? "..." : "";
    if (m_origin.empty() || originOf(target, 0) != m_origin) {
      writeLog(4, "HTTP redirect %ld to [%.*s%s] refused: not the statistics server.", status, shown, target.c_str(),
               cut);
      m_failStatus = status;
      m_failDetail = "redirect to [" + target.substr(0, static_cast<std::size_t>(shown)) + cut +
                     "] refused: not the statistics server";
      break;
    }
    writeLog(3, "HTTP redirect %ld to [%.*s%s].", status, shown, target.c_str(), cut);
    if (redirects == kMaxRedirects) {
      writeLog(4, "CURL ERROR: %s", curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      m_failStatus = status;
      m_failDetail = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
      break;
    }
    // The request goes again as it was (a POST stays a POST), and only the last reply counts.
    url = target;
    sink.restart();
  }
  // The sink lives on the caller's stack only.
  for (CURLoption option : {CURLOPT_WRITEDATA, CURLOPT_DEBUGDATA, CURLOPT_XFERINFODATA})
    curl_easy_setopt(m_transport->curl, option, nullptr);
  return ok;
}

bool HttpClient::probe() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_transport->curl || !m_transport->multi) return false;
  curl_easy_setopt(m_transport->curl, CURLOPT_NOBODY, 1L);
  ReplySink sink{nullptr, m_limits.discardedReply, "reply is too large."};
  const bool ok = perform(m_upload, sink, false);
  note(RequestKind::Probe, ok);
  return ok;
}

bool HttpClient::post(const std::string& body) {
  if (body.empty()) {
    writeLog(4, "%s", "Post Error, empty body.");
    return false;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_transport->curl || !m_transport->multi) return false;
  curl_easy_setopt(m_transport->curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(m_transport->curl, CURLOPT_POST, 1L);
  curl_easy_setopt(m_transport->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(m_transport->curl, CURLOPT_POSTFIELDS, body.data());
  ReplySink sink{nullptr, m_limits.discardedReply, "reply is too large."};
  const bool done = perform(m_upload, sink, true);
  // The body must not outlive this call inside the handle.
  curl_easy_setopt(m_transport->curl, CURLOPT_POSTFIELDS, nullptr);
  note(RequestKind::Post, done);
  return done;
}

bool HttpClient::get(const std::string& url, std::string& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_transport->curl || !m_transport->multi) return false;
  curl_easy_setopt(m_transport->curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(m_transport->curl, CURLOPT_POST, 0L);
  curl_easy_setopt(m_transport->curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(m_transport->curl, CURLOPT_HTTPGET, 1L);
  std::string reply;
  ReplySink sink{&reply, m_limits.strategyReply, "write buffer is too small."};
  const bool ok = perform(url, sink, false);
  note(RequestKind::StrategyFetch, ok);
  if (!ok) return false;
  // As far as its first NUL, as the reply was always read.
  out.assign(reply.c_str());
  return true;
}

}  // namespace ZEL
