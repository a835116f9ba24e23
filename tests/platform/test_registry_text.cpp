// How the A calls hand out a text value stored without its terminating NUL: query and enumeration
// alike add one and count it, and a buffer without room for it is too small. The same cases run on
// Linux against the stand-in and under wine against the system's registry (sysinfo_tests.exe).
#include <string>

#include "platform/registry/registry.h"
#include "tests/harness/ovltest.h"

namespace {

constexpr DWORD kSizeOnly = 0xFFFFFFFF;  // no buffer: the call gives the size alone

struct TextCase {
  const char* label;
  DWORD type;
  std::string stored;
  DWORD buffer;  // bytes offered, or kSizeOnly
  LONG want;
  DWORD wantSize;
  std::string wantData;  // the buffer's first wantSize bytes, on success
};

const TextCase kCases[] = {
    {"SzWithoutNulSize", REG_SZ, "abc", kSizeOnly, ERROR_SUCCESS, 4, ""},
    {"SzWithoutNulNoRoomForIt", REG_SZ, "abc", 3, ERROR_MORE_DATA, 4, ""},
    {"SzWithoutNulRoomForIt", REG_SZ, "abc", 4, ERROR_SUCCESS, 4, std::string("abc\0", 4)},
    {"SzWithoutNulLargeBuffer", REG_SZ, "abc", 64, ERROR_SUCCESS, 4, std::string("abc\0", 4)},
    {"SzWithNul", REG_SZ, std::string("abc\0", 4), 4, ERROR_SUCCESS, 4, std::string("abc\0", 4)},
    {"SzEmptyStaysEmpty", REG_SZ, "", 8, ERROR_SUCCESS, 0, ""},
    {"ExpandSzWithoutNul", REG_EXPAND_SZ, "%T%", 3, ERROR_MORE_DATA, 4, ""},
    {"ExpandSzWithoutNulRead", REG_EXPAND_SZ, "%T%", 4, ERROR_SUCCESS, 4, std::string("%T%\0", 4)},
    {"MultiSzWithoutNul", REG_MULTI_SZ, std::string("a\0b", 3), 4, ERROR_SUCCESS, 4, std::string("a\0b\0", 4)},
    {"MultiSzWithoutNulNoRoom", REG_MULTI_SZ, std::string("a\0b", 3), 3, ERROR_MORE_DATA, 4, ""},
    {"MultiSzOneNulGetsNoSecond", REG_MULTI_SZ, std::string("a\0b\0", 4), kSizeOnly, ERROR_SUCCESS, 4, ""},
    {"BinaryGetsNoNul", REG_BINARY, "abc", 3, ERROR_SUCCESS, 3, "abc"},
};

class RegistryText : public ovltest::RootTest {};

}  // namespace

TEST_F(RegistryText, QueryAndEnumerationAddTheMissingNul) {
  const char* kKey = "SOFTWARE\\Hollicore\\RegistryText";
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.label);
    RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "v", 0, c.type, reinterpret_cast<const BYTE*>(c.stored.data()),
                             static_cast<DWORD>(c.stored.size())),
              ERROR_SUCCESS);
    for (const bool enumerate : {false, true}) {
      SCOPED_TRACE(enumerate ? "RegEnumValueA" : "RegQueryValueExA");
      std::string buf(64, 'x');
      BYTE* data = c.buffer == kSizeOnly ? nullptr : reinterpret_cast<BYTE*>(buf.data());
      DWORD size = c.buffer == kSizeOnly ? 12345 : c.buffer, type = 0;
      char name[8] = {};
      DWORD nameChars = sizeof name;
      LONG rc = enumerate ? RegEnumValueA(k, 0, name, &nameChars, nullptr, &type, data, &size)
                          : RegQueryValueExA(k, "v", nullptr, &type, data, &size);
      EXPECT_EQ(rc, c.want);
      EXPECT_EQ(size, c.wantSize);
      EXPECT_EQ(type, c.type);
      if (enumerate && rc == ERROR_SUCCESS) {
        EXPECT_STREQ(name, "v");
      }
      if (data && rc == ERROR_SUCCESS) {
        EXPECT_EQ(buf.substr(0, c.wantSize), c.wantData);
        EXPECT_EQ(buf[c.wantSize], 'x') << "a byte past the data was written";
      }
    }
    RegCloseKey(k);
  }
  RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
}
