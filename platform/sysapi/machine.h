// What the machine says about itself, in the shapes WMI and the system API hand out.
//
// The fixture file $OVL_ROOT/wmi.json (a regular file owned by root or by this user, writable by its
// owner alone, at most 1 MiB) answers every class and API call in place of this machine:
//
//   {"wmi": {"locator": "0x80040154", "connect": "0x8004100E", "blanket": "0x80070005",
//            "classes": {"Win32_Processor": {"query": "0x80041017", "next": "0x80041006",
//                                            "objects": [{"Name": "X", "MaxClockSpeed": "2395"}]}}},
//    "api": {"OsFamily": "Windows", "GetVersionExW": {"major": 6, "minor": 2, "build": 9200},
//            "RtlGetNtVersionNumbers": {"major": 10, "minor": 0, "build": 19045},
//            "GetProductInfo": 48, "GetNativeSystemInfo": 9, "IsWow64Process": false,
//            "GetUserDefaultLangID": 2052, "VerLanguageNameW": {"2052": "..."},
//            "GetSystemMetrics": {"0": 1920, "1": 1080},
//            "GetLocalTime": "2024-01-02 01:30:00", "GetSystemTime": "2024-01-01 17:30:00"}}
//
// HRESULTs are hexadecimal or decimal texts; an absent one is S_OK ("next": S_FALSE once the objects
// are taken). A plain property value has the type Windows gives that property (VT_I2, VT_I4 or
// VT_BSTR; 64-bit counts as decimal text); {"vt": "VT_NULL"}, {"vt": "VT_I4", "value": "7"},
// {"vt": "VT_BSTR", "value": "..."} give a type of one's choosing, {"vt": "VT_BSTR", "bytes": "c3ff"}
// a text of raw bytes read as this machine's texts are, {"vt": "VT_BSTR", "utf16": "0041d800"} raw
// UTF-16 code units, and {"error": "0x80041002"} makes reading the property fail. A property an
// object lacks is VT_NULL when its class has it, else not found. An API entry that is absent means a
// failing call or a missing export (GetVersionExW, RtlGetNtVersionNumbers, GetProductInfo,
// GetNativeSystemInfo, IsWow64Process), 0 or the empty text otherwise.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace ovl::sysapi {

enum class Kind { Null, I2, I4, Bstr, Failure };

struct Property {
  std::string name;
  Kind kind = Kind::Null;
  std::int32_t number = 0;  // I2, I4; the HRESULT of a Failure
  std::u16string text;      // Bstr
};

struct Object {
  std::vector<Property> properties;
};

// The answer to "SELECT * FROM <name>".
struct ClassAnswer {
  std::int32_t queryResult = 0;  // the HRESULT of ExecQuery
  std::vector<Object> objects;
  std::int32_t nextResult = 1;   // the HRESULT of Next once the objects are taken (S_FALSE)
};

// The WMI steps the fixture may fail.
enum class WmiStep { Locator, Connect, Blanket };
std::int32_t wmiStepResult(WmiStep step);

// The objects of a class (the fixture's, or gathered from this machine now).
ClassAnswer wmiClass(const std::string& className);

// The Windows type of a property of a class the stand-in knows; Kind::Failure for one it lacks.
// Class and property names are matched without regard to ASCII case, as WMI matches them.
Kind propertyKind(const std::string& className, const std::string& property);
// The spelling of a class or a property of a class that the stand-in knows, for a name that matches
// it without regard to case; the name itself for any other.
std::string knownClassName(const std::string& className);
std::string knownPropertyName(const std::string& className, const std::string& property);

// The fixture's tree, when there is a fixture file; std::nullopt otherwise. A file that exists but
// cannot be trusted or read as JSON counts as an empty fixture (nothing answers), and is said once
// on stderr.
std::optional<boost::property_tree::ptree> loadFixture();
// Parses a fixture text (the file's content); false on malformed JSON or a too deep nesting.
bool parseFixture(const std::string& text, boost::property_tree::ptree& out);
// The class answer a fixture tree gives.
ClassAnswer fixtureClass(const boost::property_tree::ptree& fixture, const std::string& className);
// An HRESULT text: "0x8004100E", "-2147217394" or "0"; fallback when it is none.
std::int32_t parseHresult(const std::string& text, std::int32_t fallback);

// Texts as this machine gives them (any bytes), as the UTF-16 WMI hands out: invalid UTF-8 becomes
// U+FFFD.
std::u16string machineText(const std::string& bytes);

// Live answers of this machine, for the API stand-ins.
struct LiveScreen {
  int width = 0, height = 0;  // 0 when no display is connected
};
LiveScreen liveScreen();
std::uint16_t liveLanguageId();
std::u16string languageName(std::uint16_t langId);  // empty when unknown
std::uint16_t liveProcessorArchitecture();

}  // namespace ovl::sysapi
