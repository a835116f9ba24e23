#include "upload/RequestRecord.h"

#include <cstdlib>

#include "servicelog/servicelog.h"
#include "sysinfo/Regkey.h"
#include "upload/ServerUrl.h"

namespace ZEL {

namespace {

constexpr const char* kKindWords[] = {"post", "strategy", "probe"};

const char* countValue(int kind) {
  static const char* const names[] = {RequestRecord::kFailedPostsValue, RequestRecord::kFailedFetchesValue,
                                      RequestRecord::kFailedProbesValue};
  return names[kind];
}

// A whole decimal number from 0 to 10^18, else nullopt.
std::optional<std::int64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::string readText(Regkey& key, const char* name) {
  char buf[512] = {};
  ULONG n = sizeof buf;
  if (key.QueryStringValue(name, buf, &n) != ERROR_SUCCESS) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// "SECONDS KIND STATUS DETAIL"; nullopt for anything else.
std::optional<FailedRequest> parseLast(const std::string& text) {
  const std::size_t a = text.find(' '), b = a == std::string::npos ? a : text.find(' ', a + 1),
                    c = b == std::string::npos ? b : text.find(' ', b + 1);
  if (c == std::string::npos) return std::nullopt;
  FailedRequest r;
  const auto time = decimal(text.substr(0, a));
  const auto status = decimal(text.substr(b + 1, c - b - 1));
  if (!time || !status || *status > 999) return std::nullopt;
  const std::string kind = text.substr(a + 1, b - a - 1);
  int k = 0;
  while (k < 3 && kind != kKindWords[k]) ++k;
  if (k == 3) return std::nullopt;
  r.time = *time;
  r.kind = static_cast<RequestKind>(k);
  r.status = static_cast<long>(*status);
  r.detail = text.substr(c + 1);
  return r;
}

// The detail as one line of printable text, within its bound.
std::string oneLine(const std::string& detail) {
  std::string out;
  for (unsigned char ch : detail) {
    if (out.size() >= RequestRecord::kMaxDetail) break;
    out += ch < 0x20 || ch == 0x7f ? '?' : static_cast<char>(ch);
  }
  return out;
}

}  // namespace

const char* requestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::Post: return "post";
    case RequestKind::StrategyFetch: return "strategy fetch";
    case RequestKind::Probe: return "probe";
  }
  return "request";
}

RequestRecord::RequestRecord() {
  Regkey key;
  // The key is there once the service ran; before, there is nothing to begin anew.
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return;
  for (int k = 0; k < 3; ++k) key.SetStringValue(countValue(k), "0");
}

RequestRecord::~RequestRecord() {
  if (m_pending) writeFailures(m_failureWritten);
}

void RequestRecord::succeeded(RequestKind kind, std::int64_t now) {
  if (m_pending && now != m_failureWritten) writeFailures(now);
  if (kind != RequestKind::Post || now == m_lastPostSaved) return;
  m_lastPostSaved = now;
  if (saveLastPost(now)) return;
  if (!m_lastPostUnsaved) writeLog(3, "%s", "Save last post time to Reg failed.");
  m_lastPostUnsaved = true;
}

void RequestRecord::failed(RequestKind kind, long status, const std::string& detail, std::int64_t now) {
  ++m_counts[static_cast<int>(kind)];
  m_last = FailedRequest{now, kind, status >= 0 && status <= 999 ? status : 0, oneLine(detail)};
  m_pending = true;
  // Within the second of the last write it waits: a server that fails every request at once
  // cannot make the service write the machine hive faster than once a second.
  if (now != m_failureWritten) writeFailures(now);
}

void RequestRecord::writeFailures(std::int64_t now) {
  m_pending = false;
  m_failureWritten = now;
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return;
  for (int k = 0; k < 3; ++k)
    if (m_counts[k]) key.SetStringValue(countValue(k), std::to_string(m_counts[k]).c_str());
  const std::string last = std::to_string(m_last.time) + " " + kKindWords[static_cast<int>(m_last.kind)] + " " +
                           std::to_string(m_last.status) + " " + m_last.detail;
  key.SetStringValue(kLastFailedValue, last.c_str());
}

RequestFailures RequestRecord::read() {
  RequestFailures r;
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) != ERROR_SUCCESS) return r;
  std::int64_t* counts[3] = {&r.posts, &r.fetches, &r.probes};
  for (int k = 0; k < 3; ++k) *counts[k] = decimal(readText(key, countValue(k))).value_or(0);
  r.last = parseLast(readText(key, kLastFailedValue));
  return r;
}

}  // namespace ZEL
