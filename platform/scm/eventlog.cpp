/*
 * Passes event log entries to syslog and message boxes to stderr. Registering a source allocates
 * an object whose address is the handle; reporting and deregistering look that address up in a
 * shared set under one lock, so a source must be registered first and its handle is refused once
 * closed.
 */
#include "platform/scm/eventlog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/core/utf.h"
#include "platform/core/winerror.h"

namespace {

struct EventSource {
  std::string name;
};

std::mutex g_lock;
// Allocated once and not freed, so the set still exists for calls made while static objects are
// being destroyed.
std::set<EventSource*>& sources() {
  static auto* s = new std::set<EventSource*>();
  return *s;
}

int priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    // Success, information and audit success entries land here, as does an unknown type.
    default: return LOG_INFO;
  }
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new EventSource{ovl::platform::utf16ToUtf8(lpSourceName)};
  std::lock_guard<std::mutex> g(g_lock);
  sources().insert(s);
  return s;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  std::lock_guard<std::mutex> g(g_lock);
  auto* s = static_cast<EventSource*>(hEventLog);
  // The pointer is looked up by value before it is dereferenced; erase returns 0 for an unknown
  // one.
  if (!s || !sources().erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  std::lock_guard<std::mutex> g(g_lock);
  auto* s = static_cast<EventSource*>(hEventLog);
  if (!s || !sources().count(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (wNumStrings && !lpStrings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // openlog keeps the tag pointer; the source's string lives as long as the handle, and the log is
  // closed again before the lock is released.
  ::openlog(s->name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  for (WORD i = 0; i < wNumStrings; ++i) {
    // A null entry still produces a line, with empty text. With wNumStrings 0 nothing is logged
    // and the call succeeds.
    std::string text = lpStrings[i] ? ovl::platform::utf16ToUtf8(lpStrings[i]) : std::string();
    ::syslog(priority(wType), "%s", text.c_str());
  }
  ::closelog();
  return TRUE;
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string text = lpText ? ovl::platform::utf16ToUtf8(lpText) : std::string();
  std::string caption = lpCaption ? ovl::platform::utf16ToUtf8(lpCaption) : std::string("Error");
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return IDOK;
}
