// The fixture file and the class tables: which properties each class has and how Windows types them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "platform/sysapi/machine.h"

namespace ovl::sysapi {

namespace {

using boost::property_tree::ptree;

// Checked twice in loadFixture, against the size fstat reports and again while reading, since the
// file can grow in between.
constexpr std::size_t kMaxFixtureBytes = 1u << 20;
constexpr int kMaxDepth = 32;

// One row of the table propertyKind searches; cls and name point to string literals, so the rows
// own nothing.
struct ClassProperty {
  const char* cls;
  const char* name;
  Kind kind;
};

// Every property the probe reads, typed as Windows' WMI hands it to automation clients: 16-bit
// signed as VT_I2, other integers up to 32 bits as VT_I4, 64-bit integers as decimal VT_BSTR.
constexpr ClassProperty kProperties[] = {
    {"Win32_OperatingSystem", "Caption", Kind::Bstr},
    {"Win32_OperatingSystem", "CountryCode", Kind::Bstr},
    {"Win32_OperatingSystem", "CurrentTimeZone", Kind::I2},
    {"Win32_OperatingSystem", "OSArchitecture", Kind::Bstr},
    {"Win32_OperatingSystem", "OSLanguage", Kind::I4},
    {"Win32_OperatingSystem", "OperatingSystemSKU", Kind::I4},
    {"Win32_OperatingSystem", "Version", Kind::Bstr},
    {"Win32_DesktopMonitor", "DeviceID", Kind::Bstr},
    {"Win32_DesktopMonitor", "Name", Kind::Bstr},
    {"Win32_DesktopMonitor", "ScreenHeight", Kind::I4},
    {"Win32_DesktopMonitor", "ScreenWidth", Kind::I4},
    {"Win32_VideoController", "AdapterCompatibility", Kind::Bstr},
    {"Win32_VideoController", "AdapterDACType", Kind::Bstr},
    {"Win32_VideoController", "AdapterRAM", Kind::I4},
    {"Win32_VideoController", "CurrentBitsPerPixel", Kind::I4},
    {"Win32_VideoController", "CurrentHorizontalResolution", Kind::I4},
    {"Win32_VideoController", "CurrentRefreshRate", Kind::I4},
    {"Win32_VideoController", "CurrentVerticalResolution", Kind::I4},
    {"Win32_VideoController", "Description", Kind::Bstr},
    {"Win32_VideoController", "DriverVersion", Kind::Bstr},
    {"Win32_VideoController", "Name", Kind::Bstr},
    {"Win32_VideoController", "VideoProcessor", Kind::Bstr},
    {"Win32_DiskDrive", "InterfaceType", Kind::Bstr},
    {"Win32_DiskDrive", "Manufacturer", Kind::Bstr},
    {"Win32_DiskDrive", "Model", Kind::Bstr},
    {"Win32_DiskDrive", "SerialNumber", Kind::Bstr},
    {"Win32_DiskDrive", "Size", Kind::Bstr},
    {"Win32_PhysicalMemory", "Capacity", Kind::Bstr},
    {"Win32_PhysicalMemory", "Tag", Kind::Bstr},
    {"Win32_Processor", "Manufacturer", Kind::Bstr},
    {"Win32_Processor", "MaxClockSpeed", Kind::I4},
    {"Win32_Processor", "Name", Kind::Bstr},
    {"Win32_Processor", "NumberOfCores", Kind::I4},
    {"Win32_Processor", "NumberOfLogicalProcessors", Kind::I4},
};

// Nesting depth of a JSON text, strings skipped; the tree reader recurses once per level.
bool depthWithin(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and brackets behind it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 32, the 33rd bracket open at once ends the scan. Whether brackets pair up
      // is left to the JSON reader.
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// Succeeds only if the whole text is one decimal number, and leaves out untouched otherwise.
// Twenty characters is the length of the smallest 64-bit value with its sign,
// -9223372036854775808.
bool parseInt(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// Hexadecimal digits to bytes; odd or foreign digits end the text.
std::string fromHex(const std::string& hex) {
  std::string out;
  // A pair is taken only when both digits are there: "414243" gives "ABC", "41424" gives "AB".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) break;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// A value of the stated kind from its text: an integer that does not fit or is no integer arrives
// as the text it is (the wrong type, as a broken provider would hand it out).
Property typed(const std::string& name, Kind kind, const std::string& text) {
  Property p;
  p.name = name;
  long long v = 0;
  // The ranges take in both the signed and the unsigned reading of the width, so a fixture may
  // write either.
  if ((kind == Kind::I2 || kind == Kind::I4) && parseInt(text, v) &&
      (kind == Kind::I2 ? (v >= -32768 && v <= 65535) : (v >= INT32_MIN && v <= UINT32_MAX))) {
    p.kind = kind;
    // Values above the signed maximum wrap to the same bits: 65535 as I2 becomes -1, and
    // 4293918720 as I4 becomes -1048576.
    p.number = kind == Kind::I2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return p;
  }
  p.kind = Kind::Bstr;
  p.text = machineText(text);
  return p;
}

// A node without children is a plain JSON value and takes its kind from the class table; a
// property not listed there becomes text. An object states its own outcome, with "error" taking
// precedence over "vt".
Property fixtureProperty(const std::string& cls, const std::string& name, const ptree& node) {
  if (node.empty()) return typed(name, propertyKind(cls, name) == Kind::Failure ? Kind::Bstr : propertyKind(cls, name), node.data());
  Property p;
  p.name = name;
  if (auto err = node.get_optional<std::string>("error")) {
    p.kind = Kind::Failure;
    // An error text that parseHresult cannot read still yields a failure, with this code as its
    // number.
    p.number = parseHresult(*err, static_cast<std::int32_t>(0x80041002u));
    return p;
  }
  const std::string vt = node.get<std::string>("vt", "VT_NULL");
  if (vt == "VT_I2" || vt == "VT_I4") return typed(name, vt == "VT_I2" ? Kind::I2 : Kind::I4, node.get<std::string>("value", ""));
  if (vt == "VT_BSTR") {
    p.kind = Kind::Bstr;
    // Of the three spellings, "bytes" wins over "utf16" and "utf16" over "value". Bytes still go
    // through the UTF-8 conversion, so a fixture can state sequences that JSON text could not
    // carry.
    if (auto bytes = node.get_optional<std::string>("bytes")) {
      p.text = machineText(fromHex(*bytes));
    } else if (auto units = node.get_optional<std::string>("utf16")) {
      // Four hex digits make one unit, the high digits first: "00410042" gives "AB". Units are
      // stored unconverted, so even a lone surrogate such as D800 arrives as written. An
      // incomplete or unreadable group ends the text.
      for (std::size_t i = 0; i + 3 < units->size(); i += 4) {
        const std::string quad = units->substr(i, 4);
        char* end = nullptr;
        const long v = std::strtol(quad.c_str(), &end, 16);
        if (end != quad.c_str() + 4) break;
        p.text.push_back(static_cast<char16_t>(v));
      }
    } else {
      p.text = machineText(node.get<std::string>("value", ""));
    }
    return p;
  }
  // Reached when "vt" is missing, is VT_NULL or names a type not handled above.
  p.kind = Kind::Null;
  return p;
}

// Shared by the whole process and never reset; wmiStepResult loads the fixture anew on each call,
// which would otherwise repeat the message.
std::atomic<bool> g_saidUntrusted{false};

void sayOnce(const std::string& path, const char* why) {
  // The exchange sets the flag and returns its old value in one step, so of several threads just
  // one prints.
  if (!g_saidUntrusted.exchange(true)) std::fprintf(stderr, "wmi: fixture %s ignored: %s\n", path.c_str(), why);
}

}  // namespace

namespace {
bool sameNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}
}  // namespace

Kind propertyKind(const std::string& className, const std::string& property) {
  for (const auto& p : kProperties)
    if (sameNoCase(className, p.cls) && sameNoCase(property, p.name)) return p.kind;
  return Kind::Failure;
}

std::string knownClassName(const std::string& className) {
  for (const auto& p : kProperties)
    if (sameNoCase(className, p.cls)) return p.cls;
  return className;
}

std::string knownPropertyName(const std::string& className, const std::string& property) {
  for (const auto& p : kProperties)
    if (sameNoCase(className, p.cls) && sameNoCase(property, p.name)) return p.name;
  return property;
}

// Takes hex with 0x, or decimal in signed or unsigned form: "0x80041002", "2147749890" and
// "-2147217406" give the same result. Empty, overlong or partly numeric text gives the fallback.
std::int32_t parseHresult(const std::string& text, std::int32_t fallback) {
  if (text.empty() || text.size() > 24) return fallback;
  // strtoll and strtoull set errno on overflow but do not clear it, so an older error would be
  // taken for theirs.
  errno = 0;
  char* end = nullptr;
  // A bare "0x" is too short to count as hex; the decimal reading then stops at the x and the
  // fallback is returned.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long v = hex ? static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16))
                          : std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
    return fallback;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Plain values and decoded "bytes" both pass through here; "utf16" units do not.
std::u16string machineText(const std::string& bytes) { return ovl::platform::utf8ToUtf16(bytes); }

// The depth is checked before the recursive reader runs, as deep nesting could exhaust the stack.
// The result is swapped in only after a complete parse, so out keeps its content on failure.
bool parseFixture(const std::string& text, ptree& out) {
  if (!depthWithin(text, kMaxDepth)) return false;
  try {
    std::istringstream in(text);
    ptree t;
    boost::property_tree::read_json(in, t);
    out.swap(t);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives nullopt when there is no root folder or no file, and an empty tree when a file exists but
// is refused. A refused file thus still counts as a fixture, one that states nothing.
std::optional<ptree> loadFixture() {
  const std::string root = ovl::platform::ovlRoot();
  if (root.empty()) return std::nullopt;
  const std::string path = root + "/wmi.json";
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting for a writer if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    sayOnce(path, std::strerror(errno));
    return ptree();
  }
  struct stat st{};
  ptree tree;
  // The checks use the open descriptor, not the path, so they apply to the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sayOnce(path, "not a regular file");
  } else if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022)) {
    sayOnce(path, "owned by another user or writable by others");
  } else if (static_cast<std::size_t>(st.st_size) > kMaxFixtureBytes) {
    sayOnce(path, "larger than 1 MiB");
  } else {
    std::string text;
    char buf[8192];
    ssize_t n;
    while (text.size() <= kMaxFixtureBytes && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFixtureBytes || !parseFixture(text, tree)) {
      sayOnce(path, "no JSON");
      tree.clear();
    }
  }
  ::close(fd);
  return tree;
}

// A class the fixture lacks gives a default ClassAnswer. Objects and their properties keep the
// order of the file.
ClassAnswer fixtureClass(const ptree& fixture, const std::string& className) {
  ClassAnswer a;
  auto cls = fixture.get_child_optional(ptree::path_type("wmi/classes", '/'));
  if (!cls) return a;
  // find takes the name as a single key, not as a path, so separators in it have no effect.
  auto it = cls->find(className);
  if (it == cls->not_found()) return a;
  const ptree& c = it->second;
  a.queryResult = parseHresult(c.get<std::string>("query", "0"), 0);
  // A missing or unreadable "next" counts as 1, whereas "query" falls back to 0.
  a.nextResult = parseHresult(c.get<std::string>("next", "1"), 1);
  if (auto objects = c.get_child_optional("objects")) {
    for (const auto& o : *objects) {
      Object obj;
      for (const auto& prop : o.second) obj.properties.push_back(fixtureProperty(className, prop.first, prop.second));
      a.objects.push_back(std::move(obj));
    }
  }
  return a;
}

// Without a fixture, or without an entry for the step, the result is 0. Any step other than
// Locator and Connect reads "blanket".
std::int32_t wmiStepResult(WmiStep step) {
  auto f = loadFixture();
  if (!f) return 0;
  const char* key = step == WmiStep::Locator ? "locator" : step == WmiStep::Connect ? "connect" : "blanket";
  return parseHresult(f->get<std::string>(ptree::path_type(std::string("wmi/") + key, '/'), "0"), 0);
}

}  // namespace ovl::sysapi
