// The fixture reader and the probe's handling of untrusted texts: any bytes as a fixture file, as
// UTF-16 code units of a BSTR, as a Version, Size or Capacity text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sysapi/machine.h"
#include "sysinfo/SysProbe.h"
#include "sysinfo/WmiConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  if (ovl::sysapi::parseFixture(text, tree)) {
    for (const char* cls : {"Win32_OperatingSystem", "Win32_DiskDrive", "Win32_Processor", "Other"})
      (void)ovl::sysapi::fixtureClass(tree, cls);
  }
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  (void)ZEL::bstrText(units.data(), units.size());
  (void)ovl::sysapi::machineText(text);
  (void)ZEL::osNameFromVersionText(text);
  (void)ZEL::firstCharacters(text, 2);
  std::uint64_t n = 0;
  (void)ZEL::parseCount(text, n);
  (void)ovl::sysapi::parseHresult(text, 0);
  return 0;
}
