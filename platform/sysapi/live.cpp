// This machine's answers: /proc, /sys, os-release, the time zone and the locale. What the machine
// does not have (a display on a headless server, an SMBIOS table it does not let us read) is left
// out, as WMI leaves it out.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/sysapi/machine.h"

namespace ovl::sysapi {

namespace {

// Default limit of readText, used as it stands for /proc/cpuinfo. Whatever lies beyond it is
// dropped without a sign to the caller.
constexpr std::size_t kMaxFileBytes = 1u << 20;
constexpr std::size_t kMaxEntries = 256;  // devices of one kind looked at

// Asks for limit bytes at once and shrinks the string to what arrived, because files under /proc
// report a size of 0 and cannot be measured first. A file that cannot be opened gives the same
// empty text as an empty file, and callers take both as "not known".
std::string readText(const std::string& path, std::size_t limit = kMaxFileBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a text of whitespace alone the search finds nothing, so the whole string is erased here
  // and the last search below works on an empty one.
  s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
  const auto last = s.find_last_not_of(ws);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

std::string firstLine(const std::string& path) {
  std::string s = readText(path, 4096);
  return trim(s.substr(0, s.find('\n')));
}

// Names starting with a dot are skipped, which covers "." and "..". The cap applies before the
// sort, so in a larger directory the order of readdir decides which names are kept. The sort then
// gives callers a stable order; desktopMonitors numbers its displays by it and liveScreen takes
// the first.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
    if (names.size() >= kMaxEntries) break;
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the link's own text, unresolved, or an empty string on failure. readlink writes no
// terminating zero, so the length must come from its result.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Given a null buffer, realpath allocates the result, which has to be freed here; free accepts the
// null of a failed call, which becomes an empty string.
std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string s = r ? r : "";
  std::free(r);
  return s;
}

Property text(const std::string& name, const std::string& value) {
  Property p;
  p.name = name;
  p.kind = Kind::Bstr;
  p.text = machineText(value);
  return p;
}

// The value is narrowed to the width of its kind without a range check: 40000 stored as I2 becomes
// -25536. Callers must pass values that fit.
Property number(const std::string& name, Kind kind, std::int64_t value) {
  Property p;
  p.name = name;
  p.kind = kind;
  p.number = kind == Kind::I2 ? static_cast<std::int16_t>(value) : static_cast<std::int32_t>(value);
  return p;
}

// The "key: value" fields of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> cpuinfo() {
  // Starts with one open map. A line without a colon closes it, but only if it holds something, so
  // several blank lines in a row add no empty processors.
  std::vector<std::map<std::string, std::string>> cpus(1);
  std::istringstream in(readText("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (!cpus.back().empty()) cpus.emplace_back();
      continue;
    }
    // Splits at the first colon, so later colons stay in the value. A key repeated within one
    // block keeps its last value.
    cpus.back()[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  // The file normally ends with a blank line, which leaves an empty map open. Dropping it also
  // makes an unreadable file give an empty vector.
  if (cpus.back().empty()) cpus.pop_back();
  return cpus;
}

std::string osRelease() {
  std::string name, version, pretty;
  // The second path is read only when the first yields neither PRETTY_NAME nor NAME.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::istringstream in(readText(path, 65536));
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      // Removes one pair of matching quotes, so "12" in quotes becomes 12. The length check keeps
      // a lone quote character from counting as both ends. Backslash escapes inside the value stay
      // as written.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      const std::string k = line.substr(0, eq);
      if (k == "PRETTY_NAME") pretty = v;
      else if (k == "NAME") name = v;
      else if (k == "VERSION_ID") version = v;
    }
    if (!pretty.empty() || !name.empty()) break;
  }
  // PRETTY_NAME wins, then NAME with VERSION_ID if there is one, and the kernel release when
  // neither file names the system.
  if (!pretty.empty()) return pretty;
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  utsname u{};
  ::uname(&u);
  return std::string("Linux ") + u.release;
}

struct Mode {
  int width = 0, height = 0;
  std::string card;  // the DRM card's PCI device path
};

// Connected DRM connectors with their current (first listed) mode.
std::vector<Mode> connectedModes() {
  std::vector<Mode> modes;
  const std::string base = "/sys/class/drm/";
  for (const auto& c : listDir(base)) {
    if (c.find('-') == std::string::npos) continue;  // cardN itself, renderD...
    if (firstLine(base + c + "/status") != "connected") continue;
    const std::string mode = firstLine(base + c + "/modes");
    int w = 0, h = 0;
    // "1920x1080" gives 1920 and 1080, and a suffix such as the i of "1920x1080i" is ignored. A
    // connected output with an empty mode list fails here and is left out.
    if (std::sscanf(mode.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) continue;
    // The part before the first dash names the card: "card0-HDMI-A-1" leads to card0/device. The
    // path is resolved so that videoControllers can compare it with its own resolved PCI
    // directory.
    Mode m{w, h, realPath(base + c.substr(0, c.find('-')) + "/device")};
    modes.push_back(m);
  }
  return modes;
}

// Gives null for an id not listed, and videoControllers then shows the bare PCI numbers and leaves
// out AdapterCompatibility.
const char* vendorName(unsigned id) {
  switch (id) {
    case 0x8086: return "Intel Corporation";
    case 0x10de: return "NVIDIA";
    case 0x1002: return "Advanced Micro Devices, Inc.";
    case 0x1af4: return "Red Hat, Inc.";
    case 0x1234: return "QEMU";
    case 0x15ad: return "VMware";
    case 0x1a03: return "ASPEED Technology, Inc.";
    case 0x102b: return "Matrox Electronics Systems Ltd.";
    case 0x1013: return "Cirrus Logic";
    case 0x1414: return "Microsoft Corporation";
    default: return nullptr;
  }
}

std::vector<Object> operatingSystem() {
  Object o;
  o.properties.push_back(text("Version", osRelease()));
  o.properties.push_back(text("Caption", osRelease()));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC, so a zone five and a half hours ahead gives 19800 / 60 =
  // 330 minutes. Daylight saving time is included when it is in force.
  o.properties.push_back(number("CurrentTimeZone", Kind::I2, local.tm_gmtoff / 60));
  o.properties.push_back(number("OSLanguage", Kind::I4, liveLanguageId()));
  utsname u{};
  ::uname(&u);
  const std::string m = u.machine;
  // Judged by the machine name uname reports, not by the width of this program. A name missing
  // from the list counts as 32-bit, so a new 64-bit architecture has to be added here.
  const bool is64 = m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" ||
                    m == "riscv64" || m == "loongarch64" || m == "mips64" || m == "sparc64";
  o.properties.push_back(text("OSArchitecture", is64 ? "64-bit" : "32-bit"));
  return {o};
}

std::vector<Object> desktopMonitors() {
  std::vector<Object> out;
  int i = 0;
  for (const auto& m : connectedModes()) {
    Object o;
    o.properties.push_back(text("DeviceID", "DesktopMonitor" + std::to_string(++i)));
    o.properties.push_back(number("ScreenWidth", Kind::I4, m.width));
    o.properties.push_back(number("ScreenHeight", Kind::I4, m.height));
    out.push_back(o);
  }
  return out;
}

std::vector<Object> videoControllers() {
  std::vector<Object> out;
  const std::string base = "/sys/bus/pci/devices/";
  const auto modes = connectedModes();
  std::string bpp = firstLine("/sys/class/graphics/fb0/bits_per_pixel");
  for (const auto& d : listDir(base)) {
    const std::string dir = base + d;
    // The class file holds a number such as 0x030000, whose top byte 03 is the PCI base class for
    // display controllers. Matching the prefix takes in VGA and other display subclasses alike.
    if (firstLine(dir + "/class").rfind("0x03", 0) != 0) continue;
    // Base 16 accepts the 0x prefix of the sysfs text. An unreadable file gives 0, which shows up
    // as 0000 in the name.
    const unsigned vendor = static_cast<unsigned>(std::strtoul(firstLine(dir + "/vendor").c_str(), nullptr, 16));
    const unsigned device = static_cast<unsigned>(std::strtoul(firstLine(dir + "/device").c_str(), nullptr, 16));
    char id[64];
    std::snprintf(id, sizeof id, "PCI %04x:%04x", vendor, device);
    std::string name = id;
    if (const char* v = vendorName(vendor)) name = std::string(v) + " " + id;
    Object o;
    o.properties.push_back(text("Name", name));
    o.properties.push_back(text("Description", name));
    if (const char* v = vendorName(vendor)) o.properties.push_back(text("AdapterCompatibility", v));
    std::string driver = linkTarget(dir + "/driver");
    // Keeps the last component of the link, the driver's name. Without a bound driver the link is
    // empty, npos + 1 wraps to 0, and the result stays empty, so no DriverVersion is added.
    driver = driver.substr(driver.find_last_of('/') + 1);
    if (!driver.empty()) {
      const std::string ver = firstLine("/sys/module/" + driver + "/version");
      o.properties.push_back(text("DriverVersion", ver.empty() ? driver : driver + " " + ver));
    }
    const std::string me = realPath(dir);
    // Takes the first display attached to this controller and stops, so the resolution properties
    // appear once at most. A controller without a connected display is still listed, but without
    // them.
    for (const auto& m : modes) {
      if (m.card != me) continue;
      o.properties.push_back(number("CurrentHorizontalResolution", Kind::I4, m.width));
      o.properties.push_back(number("CurrentVerticalResolution", Kind::I4, m.height));
      long b = std::strtol(bpp.c_str(), nullptr, 10);
      if (b > 0 && b <= 64) o.properties.push_back(number("CurrentBitsPerPixel", Kind::I4, b));
      break;
    }
    out.push_back(o);
  }
  return out;
}

std::vector<Object> diskDrives() {
  std::vector<Object> out;
  const std::string base = "/sys/block/";
  for (const auto& d : listDir(base)) {
    bool skip = false;
    // Matched as prefixes, so "md" covers md0 and md127 alike. Names on this list never reach the
    // answer.
    for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"})
      if (d.rfind(p, 0) == 0) skip = true;
    if (skip) continue;
    const std::string dir = base + d;
    const std::string where = realPath(dir + "/device");
    // As Windows reports them: ATA disks as IDE, USB disks as USB, the rest (NVMe, virtio, SAS) as SCSI.
    std::string iface = "SCSI";
    // USB is tested first, so a path that contains both markers counts as USB.
    if (where.find("/usb") != std::string::npos) iface = "USB";
    else if (where.find("/ata") != std::string::npos) iface = "IDE";
    Object o;
    o.properties.push_back(text("InterfaceType", iface));
    const std::string vendor = firstLine(dir + "/device/vendor");
    o.properties.push_back(text("Manufacturer", vendor.empty() ? "(Standard disk drives)" : vendor));
    std::string model = firstLine(dir + "/device/model");
    // A device without a model file is listed under its kernel name, such as vda.
    o.properties.push_back(text("Model", model.empty() ? d : model));
    std::string serial = firstLine(dir + "/device/serial");
    // Some drivers, virtio among them, keep the serial on the block device itself and not under
    // device, hence the second look.
    if (serial.empty()) serial = firstLine(dir + "/serial");
    if (!serial.empty()) o.properties.push_back(text("SerialNumber", serial));
    const unsigned long long sectors = std::strtoull(firstLine(dir + "/size").c_str(), nullptr, 10);
    // sysfs counts size in units of 512 bytes whatever the disk's own sector size, so 1953525168
    // gives 1000204886016 bytes. The value goes out as decimal text because it does not fit a
    // 32-bit number.
    o.properties.push_back(text("Size", std::to_string(sectors * 512ull)));
    out.push_back(o);
  }
  return out;
}

// SMBIOS memory devices (type 17): the size in bytes, 0 for an empty slot.
std::uint64_t smbiosMemorySize(const std::string& raw) {
  // The length check makes the two size bytes at 0x0C and 0x0D readable. The text is raw and
  // unsigned casts are needed, or bytes above 0x7F would turn negative.
  if (raw.size() < 0x0E || static_cast<unsigned char>(raw[0]) != 17) return 0;
  const unsigned size = static_cast<unsigned char>(raw[0x0C]) | (static_cast<unsigned char>(raw[0x0D]) << 8);
  if (size == 0 || size == 0xFFFF) return 0;
  // 0x7FFF says that the size is too large for the 16-bit field and stands at 0x1C in MiB. An
  // extended value of 0x10000 gives 65536 MiB, or 64 GiB. The record must reach 0x20 before those
  // four bytes are read.
  if (size == 0x7FFF && raw.size() >= 0x20) {
    std::uint32_t ext = 0;
    std::memcpy(&ext, raw.data() + 0x1C, 4);
    return static_cast<std::uint64_t>(ext & 0x7FFFFFFF) << 20;
  }
  // The top bit selects the unit: 0x4000 is 16384 MiB, shifted by 20 to 16 GiB, while 0x8200 is
  // 512 KiB, shifted by 10 to 524288 bytes.
  return (size & 0x8000) ? static_cast<std::uint64_t>(size & 0x7FFF) << 10 : static_cast<std::uint64_t>(size) << 20;
}

std::vector<Object> physicalMemory() {
  std::vector<Object> out;
  const std::string base = "/sys/firmware/dmi/entries/";
  for (const auto& e : listDir(base)) {
    // Entries are named by type and instance, as in 17-0. The dash in the prefix keeps out types
    // such as 170.
    if (e.rfind("17-", 0) != 0) continue;
    // A raw file this user may not read arrives as an empty text and so as size 0, just like an
    // empty slot.
    const std::uint64_t bytes = smbiosMemorySize(readText(base + e + "/raw", 4096));
    if (bytes == 0) continue;
    Object o;
    o.properties.push_back(text("Capacity", std::to_string(bytes)));
    o.properties.push_back(text("Tag", "Physical Memory " + std::to_string(out.size())));
    out.push_back(o);
  }
  if (!out.empty()) return out;
  // Reached when no memory device could be read. The kernel's MemTotal then stands in as a single
  // module; it is somewhat less than the installed memory, since the kernel leaves out what it
  // reserves.
  std::istringstream in(readText("/proc/meminfo", 65536));
  std::string key;
  unsigned long long kb = 0;
  while (in >> key) {
    if (key == "MemTotal:" && in >> kb) {
      Object o;
      o.properties.push_back(text("Capacity", std::to_string(kb * 1024ull)));
      o.properties.push_back(text("Tag", "Physical Memory 0"));
      out.push_back(o);
      break;
    }
    // Skips the rest of the line, so that the next word read is again a key and not a value or
    // unit.
    in.ignore(4096, '\n');
  }
  return out;
}

std::vector<Object> processors() {
  const auto cpus = cpuinfo();
  std::vector<Object> out;
  std::set<std::string> seen;
  const unsigned long long maxKHz =
      std::strtoull(firstLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").c_str(), nullptr, 10);
  // The total is needed before the main loop, as the logical count for machines whose cpuinfo
  // gives neither package ids nor siblings.
  int logicalTotal = 0;
  for (const auto& c : cpus)
    if (c.count("processor")) ++logicalTotal;
  for (const auto& c : cpus) {
    auto get = [&](const char* k) {
      auto it = c.find(k);
      return it == c.end() ? std::string() : it->second;
    };
    // On some architectures cpuinfo has a block about the board as well; without a "processor" key
    // it is no CPU.
    if (!c.count("processor")) continue;
    const std::string package = get("physical id");
    // One object per physical package, taken from its first logical processor. Where cpuinfo has
    // no "physical id", package is empty for all of them and they share one object.
    if (!seen.insert(package).second) continue;
    Object o;
    std::string name = get("model name");
    if (name.empty()) name = get("cpu model");
    if (name.empty()) name = get("uarch");
    if (name.empty()) {
      utsname u{};
      ::uname(&u);
      name = u.machine;
    }
    o.properties.push_back(text("Name", name));
    std::string vendor = get("vendor_id");
    if (vendor.empty()) vendor = get("CPU implementer");
    if (!vendor.empty()) o.properties.push_back(text("Manufacturer", vendor));
    const std::string cores = get("cpu cores"), siblings = get("siblings");
    // Prefers "siblings", the logical processors of the package. Without it, a machine lacking
    // package ids counts every processor, so four entries give 4; with an id but no siblings the
    // count is 1. A missing "cpu cores" below falls back to the same number.
    const long logical = siblings.empty() ? (package.empty() ? logicalTotal : 1) : std::strtol(siblings.c_str(), nullptr, 10);
    o.properties.push_back(number("NumberOfCores", Kind::I4, cores.empty() ? logical : std::strtol(cores.c_str(), nullptr, 10)));
    o.properties.push_back(number("NumberOfLogicalProcessors", Kind::I4, logical));
    // cpufreq gives kHz, so 3600000 becomes 3600. Otherwise the current "cpu MHz" is rounded,
    // 2394.454 to 2394, and if that is missing too the 0 leaves the property out.
    long mhz = maxKHz > 0 ? static_cast<long>(maxKHz / 1000) : std::lround(std::strtod(get("cpu MHz").c_str(), nullptr));
    if (mhz > 0) o.properties.push_back(number("MaxClockSpeed", Kind::I4, mhz));
    out.push_back(o);
  }
  return out;
}

// The table is searched both ways, by locale in liveLanguageId and by id in languageName, and the
// first match wins. Rows that share an id should therefore share a name, as C and POSIX do.
struct Language {
  std::uint16_t id;
  const char* locale;  // language_TERRITORY as in LANG
  const char16_t* name;
};

// Names as Windows spells them in an English installation.
constexpr Language kLanguages[] = {
    {0x0409, "en_US", u"English (United States)"},
    {0x0809, "en_GB", u"English (United Kingdom)"},
    {0x0C09, "en_AU", u"English (Australia)"},
    {0x1009, "en_CA", u"English (Canada)"},
    {0x0804, "zh_CN", u"Chinese (Simplified, PRC)"},
    {0x0404, "zh_TW", u"Chinese (Traditional, Taiwan)"},
    {0x0C04, "zh_HK", u"Chinese (Traditional, Hong Kong S.A.R.)"},
    {0x0407, "de_DE", u"German (Germany)"},
    {0x0807, "de_CH", u"German (Switzerland)"},
    {0x0C07, "de_AT", u"German (Austria)"},
    {0x040C, "fr_FR", u"French (France)"},
    {0x0C0C, "fr_CA", u"French (Canada)"},
    {0x0410, "it_IT", u"Italian (Italy)"},
    {0x0C0A, "es_ES", u"Spanish (Spain, International Sort)"},
    {0x080A, "es_MX", u"Spanish (Mexico)"},
    {0x0416, "pt_BR", u"Portuguese (Brazil)"},
    {0x0816, "pt_PT", u"Portuguese (Portugal)"},
    {0x0411, "ja_JP", u"Japanese (Japan)"},
    {0x0412, "ko_KR", u"Korean (Korea)"},
    {0x0419, "ru_RU", u"Russian (Russia)"},
    {0x0415, "pl_PL", u"Polish (Poland)"},
    {0x0413, "nl_NL", u"Dutch (Netherlands)"},
    {0x041D, "sv_SE", u"Swedish (Sweden)"},
    {0x041F, "tr_TR", u"Turkish (Turkey)"},
    {0x007F, "C", u"Invariant Language (Invariant Country)"},
    {0x007F, "POSIX", u"Invariant Language (Invariant Country)"},
    {0x0000, "", u"Language Neutral"},
};

}  // namespace

// The first variable that is set and not empty decides, in the order POSIX gives them, and with
// none set the locale is C. A locale the table lacks gives 0.
std::uint16_t liveLanguageId() {
  std::string locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (locale.empty()) locale = "C";
  // Cuts off encoding and modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE", which
  // gives 0x0407.
  locale = locale.substr(0, locale.find_first_of(".@"));
  for (const auto& l : kLanguages)
    if (locale == l.locale) return l.id;
  return 0;
}

std::u16string languageName(std::uint16_t langId) {
  for (const auto& l : kLanguages)
    if (l.id == langId) return l.name;
  return {};
}

// The results are Windows' PROCESSOR_ARCHITECTURE values, which nativeSystemInfo passes on as they
// are; 0xFFFF means unknown.
std::uint16_t liveProcessorArchitecture() {
  utsname u{};
  ::uname(&u);
  const std::string m = u.machine;
  if (m == "x86_64") return 9;
  if (m == "aarch64") return 12;
  // Matches i386 to i686 by their shape: four characters, an i first and 86 last.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return 0;
  if (m.rfind("arm", 0) == 0) return 5;
  return 0xFFFF;
}

// With several displays the first connector in name order answers.
LiveScreen liveScreen() {
  const auto modes = connectedModes();
  if (modes.empty()) return {};
  return {modes.front().width, modes.front().height};
}

ClassAnswer wmiClass(const std::string& className) {
  // Any fixture replaces the machine as a whole: a class it does not mention is still answered by
  // fixtureClass and never gathered live. The file is looked up anew on each call.
  if (auto f = loadFixture()) return fixtureClass(*f, className);
  ClassAnswer a;
  // A known class with nothing to report succeeds with no objects; only an unknown name makes the
  // query itself fail.
  if (className == "Win32_OperatingSystem") a.objects = operatingSystem();
  else if (className == "Win32_DesktopMonitor") a.objects = desktopMonitors();
  else if (className == "Win32_VideoController") a.objects = videoControllers();
  else if (className == "Win32_DiskDrive") a.objects = diskDrives();
  else if (className == "Win32_PhysicalMemory") a.objects = physicalMemory();
  else if (className == "Win32_Processor") a.objects = processors();
  else a.queryResult = static_cast<std::int32_t>(0x80041010u);  // WBEM_E_INVALID_CLASS
  return a;
}

}  // namespace ovl::sysapi
