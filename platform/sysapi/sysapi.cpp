// The system-information calls, from the fixture's "api" object or from this machine; and the two
// system modules that export the calls a caller looks up.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "platform/core/libloader.h"
#include "platform/core/utf.h"
#include "platform/core/winerror.h"
#include "platform/sysapi/machine.h"
#include "platform/sysapi/sysinfoapi.h"

namespace {

using boost::property_tree::ptree;
using ovl::sysapi::loadFixture;

// The fixture's answer to one call: nullopt without a fixture; an empty optional node inside
// when the fixture does not answer the call.
struct Answer {
  bool fixture = false;
  // Refers to a node inside tree, which is why the tree travels along. Do not keep the node longer
  // than the Answer.
  boost::optional<const ptree&> node;
  std::optional<ptree> tree;
};

// Loads the fixture anew for each call. A fixture without an "api" object looks the same as one
// that lacks just this call: fixture is true and node is empty.
Answer apiAnswer(const char* call) {
  Answer a;
  a.tree = loadFixture();
  if (!a.tree) return a;
  a.fixture = true;
  if (auto api = a.tree->get_child_optional("api")) {
    auto it = api->find(call);
    if (it != api->not_found()) a.node = it->second;
  }
  return a;
}

// With a null key the node's own value is read, as for "GetProductInfo": 48; otherwise the child
// of that name, such as "major". A missing value or one that does not convert gives the fallback.
template <class T>
T number(const ptree& node, const char* key, T fallback) {
  try {
    return key ? node.get<T>(key, fallback) : node.get_value<T>(fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Each pointer may be null. A build of 19045 goes out as 0xF0004A65, so callers have to mask the
// upper bits; without a fixture entry all three numbers are plain 0.
void ntVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  Answer a = apiAnswer("RtlGetNtVersionNumbers");
  DWORD v[3] = {0, 0, 0};
  if (a.node) {
    v[0] = number<DWORD>(*a.node, "major", 0);
    v[1] = number<DWORD>(*a.node, "minor", 0);
    // The kernel's own build carries 0xF0000000 in its upper bits, as Windows' does.
    v[2] = number<DWORD>(*a.node, "build", 0) | 0xF0000000u;
  }
  if (major) *major = v[0];
  if (minor) *minor = v[1];
  if (build) *build = v[2];
}

// The version arguments are ignored. A type of 0, whether given or for want of an entry, is
// reported as failure.
BOOL productInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
  Answer a = apiAnswer("GetProductInfo");
  const DWORD t = a.node ? number<DWORD>(*a.node, nullptr, 0) : 0;
  if (productType) *productType = t;
  return t != 0 ? TRUE : FALSE;
}

void nativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  // Clears the structure first, so that the fields not set below read as 0 and not as the caller's
  // leftovers.
  std::memset(info, 0, sizeof *info);
  Answer a = apiAnswer("GetNativeSystemInfo");
  // Three cases: without a fixture the machine's own architecture, with a fixture that is silent
  // the unknown value, and otherwise the fixture's number, where a text that is no number becomes
  // 0.
  info->wProcessorArchitecture = a.fixture ? (a.node ? number<WORD>(*a.node, nullptr, 0) : PROCESSOR_ARCHITECTURE_UNKNOWN)
                                           : ovl::sysapi::liveProcessorArchitecture();
  info->dwPageSize = 4096;
  info->dwNumberOfProcessors = 1;
}

BOOL isWow64Process(HANDLE, PBOOL wow64) {
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The property tree keeps JSON booleans as text, so only the exact text "true" counts; 1 or
  // "True" gives FALSE. Without an entry the call still succeeds and answers FALSE.
  Answer a = apiAnswer("IsWow64Process");
  *wow64 = a.node && a.node->data() == "true" ? TRUE : FALSE;
  return TRUE;
}

// Exports that exist on this machine, or that the fixture gives.
bool exported(const char* call) {
  // Without a fixture this is false, so a call that the live machine can answer needs its own test
  // for that case, as in kernel32Export.
  Answer a = apiAnswer(call);
  return a.fixture ? static_cast<bool>(a.node) : false;
}

// Null stands for a missing export, and callers must expect it. A caller has to cast the pointer
// back to the function's real signature before calling it.
FARPROC ntdllExport(const char* name) {
  if (std::strcmp(name, "RtlGetNtVersionNumbers") == 0 && exported(name))
    return reinterpret_cast<FARPROC>(&ntVersionNumbers);
  return nullptr;
}

FARPROC kernel32Export(const char* name) {
  if (std::strcmp(name, "GetProductInfo") == 0 && exported(name)) return reinterpret_cast<FARPROC>(&productInfo);
  // This call and IsWow64Process are also found without a fixture, since their functions have an
  // answer then. GetProductInfo is found only when the fixture gives it.
  if (std::strcmp(name, "GetNativeSystemInfo") == 0 && (!loadFixture() || exported(name)))
    return reinterpret_cast<FARPROC>(&nativeSystemInfo);
  if (std::strcmp(name, "IsWow64Process") == 0 && (!loadFixture() || exported(name)))
    return reinterpret_cast<FARPROC>(&isWow64Process);
  return nullptr;
}

// Registered when this file is linked in, which every caller of the calls below makes sure of.
const bool g_registered = [] {
  // Runs in this file's static initialisation, so registerSystemModule may be called before main
  // starts and must already work then.
  ovl::platform::registerSystemModule("ntdll.dll", &ntdllExport);
  ovl::platform::registerSystemModule("kernel32.dll", &kernel32Export);
  return true;
}();

// "YYYY-MM-DD hh:mm:ss" into a SYSTEMTIME; false when it is none.
bool parseTime(const std::string& s, SYSTEMTIME& t) {
  int y, mo, d, h, mi, sec;
  // All six numbers must be there; text after the seconds is ignored. On failure t is left
  // untouched, and clockTime then fills it from the clock.
  if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // Going through timegm and back supplies the day of the week, which the text lacks, and carries
  // fields that are out of range: 2024-02-30 becomes Friday 2024-03-01. The UTC functions keep
  // this machine's zone from shifting the hours.
  const time_t when = ::timegm(&tm);
  std::tm norm{};
  ::gmtime_r(&when, &norm);
  t = {static_cast<WORD>(norm.tm_year + 1900), static_cast<WORD>(norm.tm_mon + 1), static_cast<WORD>(norm.tm_wday),
       static_cast<WORD>(norm.tm_mday), static_cast<WORD>(norm.tm_hour), static_cast<WORD>(norm.tm_min),
       static_cast<WORD>(norm.tm_sec), 0};
  return true;
}

void clockTime(LPSYSTEMTIME out, bool local, const char* call) {
  if (!out) return;
  Answer a = apiAnswer(call);
  // A fixture time is fixed and does not advance between calls. A text that does not parse falls
  // through to the real clock.
  if (a.node && parseTime(a.node->data(), *out)) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t s = tv.tv_sec;
  // With a fixture that does not give the time, both clocks read UTC.
  if (local && !a.fixture) ::localtime_r(&s, &tm);
  else ::gmtime_r(&s, &tm);
  *out = {static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), static_cast<WORD>(tm.tm_wday),
          static_cast<WORD>(tm.tm_mday), static_cast<WORD>(tm.tm_hour), static_cast<WORD>(tm.tm_min),
          static_cast<WORD>(tm.tm_sec), static_cast<WORD>(tv.tv_usec / 1000)};
}

}  // namespace

// The caller must set dwOSVersionInfoSize beforehand. A larger structure is accepted, but only the
// fields of the basic one are filled.
BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  (void)g_registered;
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Answer a = apiAnswer("GetVersionExW");
  // empty() asks for children, so an entry written as a plain value fails like a missing one.
  // Without a fixture the call always ends here.
  if (!a.node || a.node->empty()) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no Windows version here
    return FALSE;
  }
  info->dwMajorVersion = number<DWORD>(*a.node, "major", 0);
  info->dwMinorVersion = number<DWORD>(*a.node, "minor", 0);
  info->dwBuildNumber = number<DWORD>(*a.node, "build", 0);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

// The locale variables decide only when there is no fixture; one that lacks the entry gives 0.
LANGID GetUserDefaultLangID() {
  (void)g_registered;
  Answer a = apiAnswer("GetUserDefaultLangID");
  if (!a.fixture) return ovl::sysapi::liveLanguageId();
  return a.node ? number<LANGID>(*a.node, nullptr, 0) : 0;
}

// Without a buffer the result is the full length, not counting the terminator, so a caller must
// add one. With a buffer it is the number of units copied: "German (Germany)" into 5 units gives
// "Germ" and 4.
DWORD VerLanguageNameW(DWORD wLang, LPWSTR szLang, DWORD cchLang) {
  std::u16string name;
  Answer a = apiAnswer("VerLanguageNameW");
  if (!a.fixture) {
    name = ovl::sysapi::languageName(static_cast<std::uint16_t>(wLang));
  } else if (a.node) {
    // The fixture is keyed by the decimal id, "2052" for 0x0804.
    if (auto n = a.node->get_child_optional(ptree::path_type(std::to_string(wLang), '/')))
      name = ovl::sysapi::machineText(n->data());
  }
  if (!szLang || cchLang == 0) return static_cast<DWORD>(name.size());
  const std::size_t n = std::min<std::size_t>(name.size(), cchLang - 1);
  std::memcpy(szLang, name.data(), n * sizeof(char16_t));
  szLang[n] = u'\0';
  return static_cast<DWORD>(n);
}

int GetSystemMetrics(int nIndex) {
  // Other metrics give 0 at once, even if the fixture has a number for them.
  if (nIndex != SM_CXSCREEN && nIndex != SM_CYSCREEN) return 0;
  Answer a = apiAnswer("GetSystemMetrics");
  if (!a.fixture) {
    const auto s = ovl::sysapi::liveScreen();
    return nIndex == SM_CXSCREEN ? s.width : s.height;
  }
  return a.node ? number<int>(*a.node, nIndex == SM_CXSCREEN ? "0" : "1", 0) : 0;
}

void GetLocalTime(LPSYSTEMTIME t) { clockTime(t, true, "GetLocalTime"); }
void GetSystemTime(LPSYSTEMTIME t) { clockTime(t, false, "GetSystemTime"); }

// A fixture that does not name a family makes this "Windows"; without any fixture it is "Linux".
std::string ovl::platform::osFamilyName() {
  Answer a = apiAnswer("OsFamily");
  if (!a.fixture) return "Linux";
  return a.node ? a.node->data() : "Windows";
}
