// Writes the machine fixture file ($OVL_ROOT/wmi.json) of a case.
#pragma once
#include <string>

#include "tests/harness/ovltest.h"

namespace ovltest {

// A Windows 10 machine with one of everything; tests replace the parts they are about.
inline std::string windowsMachine(const std::string& resolution = "1920x1080") {
  // The text is cut at its first 'x': for "1920x1080" that is position 4, giving "1920" and
  // "1080". A text without an 'x' would end up whole in both parts.
  const std::string w = resolution.substr(0, resolution.find('x'));
  const std::string h = resolution.substr(resolution.find('x') + 1);
  // Both the monitor and the video controller take the width and height, so the two agree on the
  // resolution. Most properties are written as plain strings, even numbers; a case that needs
  // another type or a read error spells out a "vt" or "error" object instead.
  return R"({"wmi": {"classes": {
    "Win32_OperatingSystem": {"objects": [{"Version": "10.0.19045", "CurrentTimeZone": "480", "OSLanguage": "2052",
        "OSArchitecture": "64-bit", "OperatingSystemSKU": "48", "CountryCode": "86"}]},
    "Win32_DesktopMonitor": {"objects": [{"ScreenWidth": ")" + w + R"(", "ScreenHeight": ")" + h + R"("}]},
    "Win32_VideoController": {"objects": [{"AdapterRAM": "4293918720", "CurrentBitsPerPixel": "32",
        "CurrentRefreshRate": "60", "CurrentHorizontalResolution": ")" + w + R"(", "CurrentVerticalResolution": ")" + h + R"(",
        "Name": "显卡 Adapter", "AdapterCompatibility": "Contoso", "VideoProcessor": "CX 100", "AdapterDACType": "Internal"}]},
    "Win32_DiskDrive": {"objects": [{"InterfaceType": "IDE", "Manufacturer": "Standard disk drives",
        "Model": "Disk A/B", "SerialNumber": "S123", "Size": "2000396321280"}]},
    "Win32_PhysicalMemory": {"objects": [{"Capacity": "4294967296", "Tag": "Physical Memory 0"},
                                          {"Capacity": "4294967296", "Tag": "Physical Memory 1"}]},
    "Win32_Processor": {"objects": [{"Name": "Contoso CPU", "Manufacturer": "GenuineContoso", "MaxClockSpeed": "2395",
        "NumberOfCores": "4", "NumberOfLogicalProcessors": "8"}]}}},
   "api": {"VerLanguageNameW": {"2052": "中文（简体，中国）"}}})";
}

// The file goes directly below the case's root. Callers pass the complete document, so parts from
// an earlier call are not merged in.
inline void writeFixture(const std::string& root, const std::string& json) { writeFile(root + "/wmi.json", json); }

}  // namespace ovltest
