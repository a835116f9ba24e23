// The HTTP client over WinHTTP: one session, whose pool keeps the connection to the server open
// between requests. Calls are synchronous, each bounded by the time left of its request; a watcher
// thread closes the request under way when that time is up or the service stops, which Windows
// answers by ending the blocked call (wine lets the call run to its own time-out).
#include "upload/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/core/windef.h"
#include "servicelog/servicelog.h"
#include <winhttp.h>

namespace ZEL {

namespace {

// The result of one transfer besides the system's error codes.
constexpr DWORD kTooLarge = 0xE0000001;

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::wstring wideOf(const std::string& s) {
  const std::u16string u = ovl::platform::utf8ToUtf16(s);
  return std::wstring(ovl::platform::wide(u), u.size());
}

std::string narrowOf(const wchar_t* s, std::size_t n) {
  std::string out;
  ovl::platform::utf16ToUtf8(ovl::platform::units(s), n, out);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlParts {
  bool https = false;
  std::string host;
  INTERNET_PORT port = 0;
  std::string path;  // with the query
};

std::optional<UrlParts> crack(const std::string& url) {
  const std::wstring w = wideOf(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c) || c.dwHostNameLength == 0) return std::nullopt;
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  UrlParts p;
  p.https = c.nScheme == INTERNET_SCHEME_HTTPS;
  p.host = lower(narrowOf(c.lpszHostName, c.dwHostNameLength));
  p.port = c.nPort;
  p.path = narrowOf(c.lpszUrlPath, c.dwUrlPathLength) + narrowOf(c.lpszExtraInfo, c.dwExtraInfoLength);
  if (p.path.empty()) p.path = "/";
  return p;
}

// "scheme://host:port" of a URL (its scheme's port when it names none, `port` when that is not
// 0); empty when the URL has no host.
std::string originOf(const std::string& url, long port) {
  const auto p = crack(url);
  if (!p) return {};
  return std::string(p->https ? "https" : "http") + "://" + p->host + ":" + std::to_string(port ? port : p->port);
}

std::string systemText(DWORD error) {
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleA("winhttp.dll"),
                           error, 0, text, sizeof text, nullptr);
  if (n == 0)
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                       nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "WinHTTP error " + std::to_string(error) : s;
}

}  // namespace

// Where the body of each reply goes, and how much of it may come.
struct ReplySink {
  std::string* text;     // null: the body is thrown away
  std::size_t bound;     // bytes of one reply's body
  const char* tooLarge;  // the log's text when a reply passes the bound
  std::size_t used = 0;
  void restart() {
    if (text) text->clear();
    used = 0;
  }
};

struct HttpClient::Transport {
  HINTERNET session = nullptr;
  // The request of this call: its verb and body, and what the last reply said.
  const wchar_t* verb = L"GET";
  const std::string* body = nullptr;
  DWORD status = 0;
  std::string location;

  // The watcher's state, under lock.
  std::mutex lock;
  std::condition_variable wake;
  HINTERNET request = nullptr;  // the one under way
  bool cancelled = false;       // the watcher closed it
  std::int64_t deadline = 0;
  bool graced = false;
  bool quit = false;
  std::thread watcher;

  // Sends the request and reads its reply into the sink; 0 or an error code.
  DWORD exchange(HINTERNET request, ReplySink& sink);
};

HttpClient::HttpClient(ServerSetting server, Limits limits)
    : m_server(std::move(server)),
      m_limits(limits),
      m_upload(m_server.url + "/v2/do"),
      m_strategy(m_server.url + "/v2/server_status"),
      m_origin(originOf(m_server.url, m_server.port)),
      m_transport(std::make_unique<Transport>()) {
  Transport& t = *m_transport;
  // No proxy: the statistics server is reached as it is named.
  t.session = WinHttpOpen(L"OVLService", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!t.session) return;
  t.watcher = std::thread([this] {
    Transport& w = *m_transport;
    std::unique_lock<std::mutex> hold(w.lock);
    while (!w.quit) {
      if (w.request) {
        std::int64_t end = w.deadline;
        if (m_stopped.load()) end = w.graced ? std::min(end, m_graceEnd.load()) : 0;
        if (steadyMs() >= end) {
          // Closed without the lock: the close may wait for the call under way to return, and
          // that call's thread takes the lock next. From now on only this thread closes it.
          HINTERNET request = w.request;
          w.request = nullptr;
          w.cancelled = true;
          hold.unlock();
          WinHttpCloseHandle(request);
          hold.lock();
          continue;
        }
        w.wake.wait_for(hold, std::chrono::milliseconds(std::min<std::int64_t>(end - steadyMs(), 1000)));
      } else {
        w.wake.wait(hold);
      }
    }
  });
}

HttpClient::~HttpClient() {
  Transport& t = *m_transport;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    t.quit = true;
  }
  t.wake.notify_all();
  if (t.watcher.joinable()) t.watcher.join();
  if (t.session) WinHttpCloseHandle(t.session);
}

void HttpClient::stop() {
  m_graceEnd.store(steadyMs() + m_limits.stopGrace.count());
  m_stopped.store(true);
  std::lock_guard<std::mutex> hold(m_transport->lock);
  m_transport->wake.notify_all();
}

bool HttpClient::perform(const std::string& first, ReplySink& sink, bool graced) {
  Transport& t = *m_transport;
  const std::int64_t deadline = steadyMs() + m_limits.transfer.count();
  std::string url = first;
  m_failStatus = 0;
  m_failDetail.clear();
  for (int redirects = 0;; ++redirects) {
    const auto parts = crack(url);
    const std::int64_t left = deadline - steadyMs();
    DWORD error = 0;
    if (m_stopped.load()) {
      error = ERROR_WINHTTP_OPERATION_CANCELLED;
    } else if (!parts) {
      error = ERROR_WINHTTP_INVALID_URL;
    } else if (left <= 0) {
      error = ERROR_WINHTTP_TIMEOUT;
    } else {
      const INTERNET_PORT port = m_server.port ? static_cast<INTERNET_PORT>(m_server.port) : parts->port;
      HINTERNET connection = WinHttpConnect(t.session, wideOf(parts->host).c_str(), port, 0);
      HINTERNET request = connection ? WinHttpOpenRequest(connection, t.verb, wideOf(parts->path).c_str(), nullptr,
                                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                          parts->https ? WINHTTP_FLAG_SECURE : 0)
                                     : nullptr;
      if (!request) {
        error = GetLastError();
      } else {
        // Redirects are followed here, and only to the server itself: a reply must not send uploads
        // (and the deletes that follow their success) anywhere else.
        DWORD feature = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
        const int connectMs = static_cast<int>(std::min<std::int64_t>(m_limits.connect.count(), left));
        WinHttpSetTimeouts(request, connectMs, connectMs, static_cast<int>(left), static_cast<int>(left));
        // The wait for the reply's headers has a time-out of its own.
        DWORD replyMs = static_cast<DWORD>(left);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &replyMs, sizeof replyMs);
        {
          std::lock_guard<std::mutex> hold(t.lock);
          t.request = request;
          t.cancelled = false;
          t.deadline = deadline;
          t.graced = graced;
        }
        t.wake.notify_all();
        error = t.exchange(request, sink);
        std::lock_guard<std::mutex> hold(t.lock);
        if (t.cancelled) {
          error = m_stopped.load() ? ERROR_WINHTTP_OPERATION_CANCELLED : ERROR_WINHTTP_TIMEOUT;
        } else {
          WinHttpCloseHandle(request);
        }
        t.request = nullptr;
      }
      if (connection) WinHttpCloseHandle(connection);
    }
    if (error == kTooLarge) {
      m_failDetail = sink.tooLarge;
      return false;
    }
    if (error != 0) {
      if (error == ERROR_WINHTTP_OPERATION_CANCELLED && m_stopped.load()) {
        writeLog(2, "%s", "HTTP request stopped.");
      } else {
        writeLog(4, "CURL ERROR: %s", systemText(error).c_str());
        m_failDetail = systemText(error);
      }
      return false;
    }
    const long status = static_cast<long>(t.status);
    if (status < 300 || status > 399 || t.location.empty()) {
      // Only a 2xx reply is a success: a server that answers every request with an error must
      // count as unreachable, or the service would never fall back and end by its exit rule.
      const bool ok = status >= 200 && status <= 299;
      if (!ok) writeLog(4, "HTTP ERROR: status %ld.", status);
      m_failStatus = status;
      return ok;
    }
    // A target without a scheme is on the same server.
    std::string target = t.location;
    if (!target.empty() && target[0] == '/' && parts)
      target = std::string(parts->https ? "https" : "http") + "://" + parts->host + ":" + std::to_string(parts->port) + target;
    const int shown = static_cast<int>(std::min<std::size_t>(target.size(), kLoggedTarget));
    const char* cut = target.size() > static_cast<std::size_t>(kLoggedTarget) ? "..." : "";
    if (m_origin.empty() || originOf(target, 0) != m_origin) {
      writeLog(4, "HTTP redirect %ld to [%.*s%s] refused: not the statistics server.", status, shown, target.c_str(),
               cut);
      m_failStatus = status;
      m_failDetail = "redirect to [" + target.substr(0, static_cast<std::size_t>(shown)) + cut +
                     "] refused: not the statistics server";
      return false;
    }
    writeLog(3, "HTTP redirect %ld to [%.*s%s].", status, shown, target.c_str(), cut);
    if (redirects == kMaxRedirects) {
      writeLog(4, "CURL ERROR: %s", "Number of redirects hit maximum amount");
      m_failStatus = status;
      m_failDetail = "Number of redirects hit maximum amount";
      return false;
    }
    // The request goes again as it was (a POST stays a POST), and only the last reply counts.
    url = target;
    sink.restart();
  }
}

DWORD HttpClient::Transport::exchange(HINTERNET request, ReplySink& sink) {
  Transport& t = *this;
  const wchar_t* headers = L"Content-Type: text/plain\r\nConnection: Keep-Alive\r\n";
  void* body = t.body ? const_cast<char*>(t.body->data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD length = t.body ? static_cast<DWORD>(t.body->size()) : 0;
  if (!WinHttpSendRequest(request, headers, static_cast<DWORD>(-1), body, length, length, 0) ||
      !WinHttpReceiveResponse(request, nullptr))
    return GetLastError();
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return GetLastError();
  t.status = status;
  t.location.clear();
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    std::vector<wchar_t> where(size / sizeof(wchar_t) + 1);
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, where.data(), &size,
                            WINHTTP_NO_HEADER_INDEX))
      t.location = narrowOf(where.data(), size / sizeof(wchar_t));
  }
  if (t.verb == std::wstring_view(L"HEAD")) return 0;
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request, chunk, sizeof chunk, &got)) return GetLastError();
    if (got == 0) return 0;
    if (got > sink.bound - sink.used) {
      writeLog(4, "CURL ERROR: %s", sink.tooLarge);
      return kTooLarge;
    }
    if (sink.text) sink.text->append(chunk, got);
    sink.used += got;
  }
}

bool HttpClient::probe() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_transport->session) return false;
  m_transport->verb = L"HEAD";
  m_transport->body = nullptr;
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
  if (!m_transport->session) return false;
  m_transport->verb = L"POST";
  m_transport->body = &body;
  ReplySink sink{nullptr, m_limits.discardedReply, "reply is too large."};
  const bool done = perform(m_upload, sink, true);
  m_transport->body = nullptr;
  note(RequestKind::Post, done);
  return done;
}

bool HttpClient::get(const std::string& url, std::string& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_transport->session) return false;
  m_transport->verb = L"GET";
  m_transport->body = nullptr;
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
