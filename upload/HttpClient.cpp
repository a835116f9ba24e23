/*
 * Sends the HEAD, POST and GET requests of the statistics protocol over one libcurl easy handle.
 * The constructor sets what holds for every request; probe, post and get then choose the method
 * and the write callback and hand the URL to perform. Options stay on the handle from one request
 * to the next, so each method sets again what another may have changed. All three hold m_lock
 * while they use the handle.
 */
#include "upload/HttpClient.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>

#include "servicelog/servicelog.h"

namespace ZEL {

namespace {

// Returning the full byte count tells libcurl that the data was consumed; another count would
// abort the transfer.
size_t acceptHeader(char*, size_t size, size_t count, void*) { return size * count; }
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct ReplyBuffer {
  char text[HttpClient::kReplyBuffer];
  std::size_t used;
};

// Appends while the buffer keeps its terminating zero; a longer reply ends the transfer.
size_t writeReply(char* data, size_t size, size_t count, void* user) {
  auto* buf = static_cast<ReplyBuffer*>(user);
  const size_t n = size * count;
  // One byte stays free for the terminating zero: with 16000 bytes used, 383 more fit and 384 do
  // not.
  if (n < HttpClient::kReplyBuffer - buf->used) {
    std::memcpy(buf->text + buf->used, data, n);
    buf->used += n;
    return n;
  }
  writeLog(4, "CURL ERROR: %s", "write buffer is too small.");
  // A count other than n makes libcurl fail the transfer, so perform returns false.
  return 0;
}

}  // namespace

// The endpoints are built from m_server because the parameter has been moved from by then; this
// needs m_server declared before them in the class.
HttpClient::HttpClient(ServerSetting server, Limits limits)
    : m_server(std::move(server)), m_upload(m_server.url + "/v2/do"), m_strategy(m_server.url + "/v2/server_status") {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_curl = curl_easy_init();
  m_headers = curl_slist_append(m_headers, "Content-Type: text/plain");
  m_headers = curl_slist_append(m_headers, "Connection: Keep-Alive");
  if (!m_curl) return;
  curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.transfer.count()));
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Without this libcurl repeats a POST as a GET after a 301, 302 or 303 redirect, and the body is
  // lost.
  curl_easy_setopt(m_curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // Redirects stay on the web and end soon.
  curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, acceptHeader);
}

HttpClient::~HttpClient() {
  curl_slist_free_all(m_headers);
  if (m_curl) curl_easy_cleanup(m_curl);
  curl_global_cleanup();
}

// Needs m_lock held and a non-null handle. Success means a completed transfer, whatever the HTTP
// status; post checks the status itself.
bool HttpClient::perform(const char* url) {
  curl_easy_setopt(m_curl, CURLOPT_URL, url);
  curl_easy_setopt(m_curl, CURLOPT_PORT, m_server.port);
  const CURLcode rc = curl_easy_perform(m_curl);
  if (rc != CURLE_OK) {
    writeLog(4, "CURL ERROR: %s", curl_easy_strerror(rc));
    return false;
  }
  return true;
}

bool HttpClient::probe() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_curl) return false;
  curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, nullptr);
  return perform(m_upload.c_str());
}

bool HttpClient::post(const std::string& body) {
  if (body.empty()) {
    writeLog(4, "%s", "Post Error, empty body.");
    return false;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_curl) return false;
  curl_easy_setopt(m_curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, nullptr);
  const bool done = perform(m_upload.c_str());
  // The body must not outlive this call inside the handle.
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, nullptr);
  if (!done) return false;
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    writeLog(4, "HTTP ERROR: status %ld.", status);
    return false;
  }
  notePosted();
  return true;
}

void HttpClient::notePosted() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Further posts in the same second end here, even when the save for that second failed.
  if (now == m_lastPostSaved) return;
  m_lastPostSaved = now;
  if (saveLastPost(now)) return;
  if (!m_lastPostUnsaved) writeLog(3, "%s", "Save last post time to Reg failed.");
  m_lastPostUnsaved = true;
}

bool HttpClient::get(const std::string& url, std::string& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_curl) return false;
  ReplyBuffer buf{};
  curl_easy_setopt(m_curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(m_curl, CURLOPT_POST, 0L);
  curl_easy_setopt(m_curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, writeReply);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &buf);
  const bool done = perform(url.c_str());
  // The buffer lives on this stack only.
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, nullptr);
  if (!done) return false;
  // Copies up to the first zero byte; buf starts zeroed, so the text is terminated even when no
  // byte arrived.
  out.assign(buf.text);
  return true;
}

}  // namespace ZEL
