/*
 * Picks the statistics server's address and keeps the time of the last post as decimal text in the
 * registry. The address starts as the registry value, and a missing key, a missing value or an
 * unusable URL each fall back to the build's macros. readServerSetting adds only a log line to
 * resolveServerSetting. The functions share no state, since each opens the key for itself.
 */
#include "upload/ServerUrl.h"

#include <vector>

#include "servicelog/servicelog.h"
#include "sysinfo/Regkey.h"

#ifndef OVL_STATS_SERVER_URL
#error "OVL_STATS_SERVER_URL must be defined by the build"
#endif
#ifndef OVL_STATS_SERVER_PORT
#error "OVL_STATS_SERVER_PORT must be defined by the build"
#endif

namespace ZEL {

namespace {

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool usableUrl(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s = scheme;
    if (url.size() > s.size() && url.compare(0, s.size(), s) == 0) {
      for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
      return true;
    }
  }
  return false;
}

}  // namespace

ServerSetting defaultServerSetting() { return {withoutTrailingSlash(OVL_STATS_SERVER_URL), OVL_STATS_SERVER_PORT}; }

ServerSetting readServerSetting() {
  std::string ignored;
  ServerSetting s = resolveServerSetting(ignored);
  if (!ignored.empty()) writeLog(3, "Ignoring server_url [%s]: not an http or https URL.", ignored.c_str());
  return s;
}

ServerSetting resolveServerSetting(std::string& ignored) {
  ignored.clear();
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) != ERROR_SUCCESS) return defaultServerSetting();
  std::vector<char> buf(1024, '\0');
  ULONG n = static_cast<ULONG>(buf.size());
  if (key.QueryStringValue(kServerUrlValue, buf.data(), &n) != ERROR_SUCCESS) return defaultServerSetting();
  const std::string url = withoutTrailingSlash(buf.data());
  if (!usableUrl(url)) {
    // An empty value is reported as a pair of quotes, because an empty `ignored` tells the caller
    // that nothing was ignored.
    ignored = url.empty() ? std::string("\"\"") : url;
    return defaultServerSetting();
  }
  return {url, 0};
}

bool saveLastPost(std::int64_t secondsSince1970) {
  Regkey key;
  // The key is there once the service ran: its device id and port live in it.
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) return false;
  return key.SetStringValue(kLastPostValue, std::to_string(secondsSince1970).c_str()) == ERROR_SUCCESS;
}

std::optional<std::int64_t> readLastPost() {
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  char buf[32] = {};
  ULONG n = sizeof buf;
  if (key.QueryStringValue(kLastPostValue, buf, &n) != ERROR_SUCCESS) return std::nullopt;
  const std::string text = buf;
  // Digits only, and at most 18 of them, so stoll cannot throw: the largest such number,
  // 999999999999999999, still fits in 64 bits. A sign or a blank makes the value unreadable.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

}  // namespace ZEL
