#include "sysinfo/WmiConnection.h"

#include <algorithm>
#include <cstring>

#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/sysapi/sysinfoapi.h"
#include "servicelog/servicelog.h"
#include "sysinfo/SysProbe.h"

namespace ZEL {

namespace {

// What the probe meets goes to the service log as information, never to standard output: under a
// service manager that output lands in the journal, where a probe's notes read as failures.
void printCode(const char* message, HRESULT hr) {
  writeLog(2, "%s Error code = 0x%x", message, static_cast<unsigned>(hr));
}

void echo(const char* label, const std::string& value) { writeLog(2, "%s%s", label, value.c_str()); }

void echo(const char* label, long long value) { writeLog(2, "%s%lld", label, value); }

// A UTF-16 text of this size for VerLanguageNameW.
constexpr DWORD kLanguageBuffer = 260;

}  // namespace

std::string languageName(DWORD languageId) {
  char16_t name[kLanguageBuffer] = {};
  const DWORD len = std::min<DWORD>(VerLanguageNameW(languageId, name, kLanguageBuffer), kLanguageBuffer - 1);
  DWORD end = 0;
  while (end < len && name[end] != u'\0') ++end;
  return bstrText(name, end);
}

std::string bstrText(const char16_t* units, std::size_t count) {
  if (!units) return {};
  // The limit bounds the work for a very long text. A surrogate pair cut by it loses its first
  // half too, because the pair test below looks only at units inside count.
  if (count > kMaxTextUnits) count = kMaxTextUnits;
  std::u16string kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    // A high unit is kept only together with the low one after it, and ++i consumes both. D83D
    // DE00 passes as a pair, while "A", D83D, "B" becomes "AB", so the converter sees only
    // well-formed UTF-16.
    if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      kept.push_back(u);
      kept.push_back(units[++i]);
    } else if (!high && !low) {
      kept.push_back(u);
    }  // a lone surrogate is skipped
  }
  return ovl::platform::utf16ToUtf8(kept);
}

bool parseCount(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the product itself could wrap. For 18446744073709551616, v
    // is 1844674407370955161 at the last digit 6 and the limit is 1844674407370955160, so it is
    // refused; the same number ending in 5 passes.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool readInt(IWbemClassObject* o, const char16_t* name, std::int32_t& out) {
  VARIANT v;
  VariantInit(&v);
  bool ok = false;
  if (SUCCEEDED(o->Get(ovl::platform::wide(name), 0, &v, nullptr, nullptr))) {
    if (v.vt == VT_I4) out = v.lVal, ok = true;
    else if (v.vt == VT_I2) out = v.iVal, ok = true;
  }
  VariantClear(&v);
  return ok;
}

bool readText(IWbemClassObject* o, const char16_t* name, std::string& out) {
  VARIANT v;
  VariantInit(&v);
  bool ok = false;
  if (SUCCEEDED(o->Get(ovl::platform::wide(name), 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR) {
    out = bstrText(ovl::platform::units(v.bstrVal), v.bstrVal ? SysStringLen(v.bstrVal) : 0);
    ok = true;
  }
  VariantClear(&v);
  return ok;
}

bool readCount(IWbemClassObject* o, const char16_t* name, std::uint64_t& out) {
  std::string text;
  return readText(o, name, text) && parseCount(text, out);
}

void WmiConnection::connect() {
  disconnect();
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    printCode("Failed to initialize COM by CoInitialize(NULL).", hr);
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
      printCode("Failed to initialize COM by CoInitializeEx(0, COINIT_MULTITHREADED).", hr);
      return;
    }
  }
  m_comInitialized = true;
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                            nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) printCode("Failed to initialize security.", hr);

  void* p = nullptr;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p);
  if (FAILED(hr) || !p) {
    writeLog(2, "Failed to create IWbemLocator object. Err code = 0x%x", static_cast<unsigned>(hr));
    disconnect();
    return;
  }
  locator = static_cast<IWbemLocator*>(p);

  BSTR ns = SysAllocString(u"ROOT\\CIMV2");
  hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  SysFreeString(ns);
  if (FAILED(hr) || !services) {
    printCode("Could not connect.", hr);
    disconnect();
    return;
  }
  hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    printCode("Could not set proxy blanket.", hr);
    disconnect();
  }
}

void WmiConnection::disconnect() {
  // Interfaces must be released before CoUninitialize, which may unload the code behind them.
  // Clearing the pointers and the flag makes a repeated call, such as the destructor's, do
  // nothing.
  if (services) services->Release();
  if (locator) locator->Release();
  services = nullptr;
  locator = nullptr;
  if (m_comInitialized) CoUninitialize();
  m_comInitialized = false;
}

template <class F>
bool WmiConnection::run(const char16_t* wql, const char* failure, F onObject) {
  BSTR language = SysAllocString(u"WQL");
  BSTR query = SysAllocString(wql);
  IEnumWbemClassObject* e = nullptr;
  const HRESULT hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                         nullptr, &e);
  SysFreeString(language);
  SysFreeString(query);
  if (FAILED(hr) || !e) {
    printCode(failure, hr);
    return false;
  }
  while (true) {
    IWbemClassObject* o = nullptr;
    ULONG returned = 0;
    const HRESULT next = e->Next(WBEM_INFINITE, 1, &o, &returned);
    if (returned == 0 || !o) break;
    const bool more = onObject(o);
    o->Release();
    if (!more || FAILED(next)) break;
  }
  e->Release();
  return true;
}

bool WmiConnection::queryOsInfo(OsInfo& info) {
  if (!services) return false;
  bool any = false;
  const bool ran = run(u"SELECT * FROM Win32_OperatingSystem", "Query for System Info failed.", [&](IWbemClassObject* o) {
    any = true;
    std::int32_t n = 0;
    std::string s;
    if (readInt(o, u"CurrentTimeZone", n)) {
      const std::int16_t minutes = static_cast<std::int16_t>(n);
      info.timezone = minutes / 60;
      echo("TimeZone: ", minutes);
    }
    if (readText(o, u"CountryCode", s)) echo("CountryCode: ", s);
    if (readInt(o, u"OSLanguage", n)) {
      info.language_id = n;
      echo("OSLanuage: ", n);
      info.language = languageName(static_cast<DWORD>(n));
      echo("OSLanuage Name: ", info.language);
    }
    if (readText(o, u"Version", s)) {
      echo("Version: ", s);
      info.os_version = osNameFromVersionText(s);
    }
    if (readText(o, u"OSArchitecture", s)) {
      echo("OSArchitecture: ", s);
      info.sysbits = firstCharacters(s, 2);
    }
    if (readInt(o, u"OperatingSystemSKU", n)) {
      info.os_edition = editionName(n);
      echo("Edition: ", info.os_edition);
    }
    return true;
  });
  return ran && any;
}

bool WmiConnection::queryResolution(std::string& resolution) {
  if (!services) return false;
  bool any = false;
  // Declared outside the callback, so with several monitors the last readable width and height
  // win, and a monitor lacking one of them keeps the earlier value.
  std::int32_t width = 0, height = 0;
  const bool ran = run(u"SELECT * FROM Win32_DesktopMonitor", "Query for DesktopMonitor failed.", [&](IWbemClassObject* o) {
    any = true;
    readInt(o, u"ScreenWidth", width);
    readInt(o, u"ScreenHeight", height);
    echo(" Resolution: ", std::to_string(width) + "x" + std::to_string(height));
    return true;
  });
  if (!ran) return false;
  // A failed query leaves resolution as it was; one that returns no monitor empties it and gives
  // false.
  resolution.clear();
  if (any) resolution = std::to_string(width) + "x" + std::to_string(height);
  return !resolution.empty();
}

bool WmiConnection::queryVideoController(VideoCardInfo& info) {
  if (!services) return false;
  bool any = false;
  const bool ran = run(u"SELECT * FROM Win32_VideoController ", "Query for VideoController failed.", [&](IWbemClassObject* o) {
    any = true;
    std::int32_t n = 0;
    std::string s;
    if (readInt(o, u"AdapterRAM", n)) {
      // The cast undoes the signed delivery: 2147483648 bytes arrive as -2147483648 and still give
      // 2048 MiB.
      info.memory = static_cast<std::uint32_t>(n) / 1048576u;
      echo("AdapterRAM:", static_cast<std::uint32_t>(n));
    }
    // The comma joins the assignment and the echo into one statement, so both depend on the if.
    // With several adapters, a later one overwrites the properties it has.
    if (readInt(o, u"CurrentBitsPerPixel", n)) info.pixelbits = n, echo("CurrentBitsPerPixel:", n);
    if (readInt(o, u"CurrentRefreshRate", n))
      info.frequency = static_cast<std::uint32_t>(n), echo("CurrentRefreshRate:", info.frequency);
    if (readInt(o, u"CurrentHorizontalResolution", n))
      info.width = static_cast<std::uint32_t>(n), echo("CurrentHorizontalResolution:", info.width);
    if (readInt(o, u"CurrentVerticalResolution", n))
      info.height = static_cast<std::uint32_t>(n), echo("CurrentVerticalResolution:", info.height);
    if (readText(o, u"Name", s)) info.name = s, echo("Name: ", s);
    if (readText(o, u"AdapterCompatibility", s)) info.manufacturer = s, echo("AdapterCompatibility: ", s);
    if (readText(o, u"VideoProcessor", s)) info.chipset = s, echo("VideoProcessor: ", s);
    if (readText(o, u"AdapterDACType", s)) info.dac_type = s, echo("AdapterDACType: ", s);
    if (readText(o, u"Description", s)) echo("Description: ", s);
    if (readText(o, u"DriverVersion", s)) echo("DriverVersion: ", s);
    return true;
  });
  return ran && any;
}

bool WmiConnection::queryDiskDrive(DiskDriveInfo& info) {
  if (!services) return false;
  std::uint64_t bytes = 0;
  const bool ran = run(u"SELECT * FROM Win32_DiskDrive", "Query for Disk Drive failed.", [&](IWbemClassObject* o) {
    std::string s;
    if (!readText(o, u"InterfaceType", s)) return true;
    echo("Interface Type: ", s);
    // Returning true moves on to the next drive; the first IDE drive ends the enumeration with
    // false, so fields of two drives never mix.
    if (s != "IDE") return true;
    if (readText(o, u"Manufacturer", s)) info.manufacturer = s, echo(" Manufacturer: ", s);
    if (readText(o, u"Model", s)) info.model = s, echo(" Model: ", s);
    if (readText(o, u"SerialNumber", s)) info.sn = s, echo(" SerialNumber: ", s);
    if (readCount(o, u"Size", bytes)) {
      // Whole GiB, rounded down: 500107862016 bytes give 465.
      info.size = bytes >> 30;
      echo(" Size: ", std::to_string(bytes));
    }
    return false;
  });
  // Without a readable, nonzero size the result is false, even though the text fields may already
  // have been filled.
  return ran && bytes > 0;
}

bool WmiConnection::queryPhysicalMemory(std::uint64_t& mib) {
  if (!services) return false;
  std::uint64_t sum = 0;
  const bool ran = run(u"SELECT * FROM Win32_PhysicalMemory", "Query for Memory failed.", [&](IWbemClassObject* o) {
    std::uint64_t bytes = 0;
    std::string tag;
    if (readCount(o, u"Capacity", bytes)) {
      // The comparison is arranged so that it cannot wrap itself; a total beyond 64 bits stays at
      // the maximum instead of starting again from a small number.
      sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
      echo("Mem Capacity: ", std::to_string(bytes));
    }
    if (readText(o, u"Tag", tag)) echo(" Tag: ", tag);
    return true;
  });
  if (!ran) return false;
  // Converted once after adding up, so modules lose no fractions singly: two of 8589934592 bytes
  // give 16384 MiB.
  mib = sum >> 20;
  return sum > 0;
}

bool WmiConnection::queryProcessor(CpuInfo& info) {
  if (!services) return false;
  // Cleared first because a positive frequency is the sign of success below; a value left from an
  // earlier call would pass for a fresh reading.
  info.frequency = 0;
  const bool ran = run(u"SELECT * FROM Win32_Processor", "Query for CPU info failed.", [&](IWbemClassObject* o) {
    std::int32_t n = 0;
    std::string s;
    if (readText(o, u"Manufacturer", s)) info.manufacturer = s, echo(" Manufacturer: ", s);
    if (readText(o, u"Name", s)) info.name = s, echo(" CPU Name : ", s);
    if (readInt(o, u"MaxClockSpeed", n)) info.frequency = n, echo(" CPU Speed : ", n);
    if (readInt(o, u"NumberOfCores", n)) info.physicalcores = n, echo(" CPU Cores : ", n);
    if (readInt(o, u"NumberOfLogicalProcessors", n)) info.logicalcores = n, echo(" CPU Cores : ", n);
    // With several processors the last one's values stay; core counts are not added up.
    return true;
  });
  return ran && info.frequency > 0;
}

}  // namespace ZEL
