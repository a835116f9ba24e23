#include <cstring>
#include <string>

#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/ovltest.h"

namespace {

class RegkeyTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    HKEY k = nullptr;
    // Opening through the wrapper fails for a missing key, so the key has to exist before a case
    // starts. The handle is closed at once because cases open their own.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // Writes the bytes as given and adds no terminator, which lets a case store text without its NUL
  // or a value without data.
  static void put(const char* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The stored bytes and type of a value, through the plain calls.
  static std::string stored(const char* name, DWORD* type) {
    HKEY k = nullptr;
    // 64 bytes hold the longest text stored here, a 36-character id and its NUL. The string is
    // then cut to the stored size, terminator included.
    std::string data(64, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<LPBYTE>(data.data()), &size),
              ERROR_SUCCESS);
    RegCloseKey(k);
    data.resize(size);
    return data;
  }
};

// A handle that is still open can be closed once more; a closed one cannot.
bool stillOpen(HKEY h) {
  // The value need not exist: an open handle answers with some other status, and
  // ERROR_INVALID_HANDLE alone counts as closed.
  DWORD size = 0;
  return RegQueryValueExA(h, "probe", nullptr, nullptr, nullptr, &size) != ERROR_INVALID_HANDLE;
}

}  // namespace

// KEY_READ is 0x20019 and KEY_WRITE is 0x20006; their shared bit is counted once, which gives
// 0x2001F.
TEST_F(RegkeyTest, TheServiceAccessMaskIsReadWrite) { EXPECT_EQ(KEY_READ | KEY_WRITE, 0x2001Fu); }

struct QueryCase {
  const char* label;
  bool present;
  DWORD type;
  std::string data;
  // The room offered to the call, in characters, including the terminator.
  ULONG bufSize;
  LONG want;
  // The count after the call. It includes the terminator on success, so "hello" gives 6, and is 0
  // when the call fails.
  ULONG wantChars;
  std::string wantText;  // the buffer up to its first NUL, when the call succeeds
};

class QueryStringValueCases : public RegkeyTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryStringValueCases, StatusLengthAndText) {
  const QueryCase& c = GetParam();
  if (c.present) put("v", c.type, c.data);
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
  char buf[1024];
  // The filler makes a missing terminator visible: for a value without data the empty text appears
  // only if the call writes a NUL itself.
  std::memset(buf, 'x', sizeof buf);
  ULONG n = c.bufSize;
  EXPECT_EQ(key.QueryStringValue("v", buf, &n), c.want);
  EXPECT_EQ(n, c.wantChars);
  if (c.want == ERROR_SUCCESS) {
    EXPECT_EQ(std::string(buf, ::strnlen(buf, sizeof buf)), c.wantText);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regkey, QueryStringValueCases,
    ::testing::Values(
        QueryCase{"Text", true, REG_SZ, std::string("hello\0", 6), 1024, ERROR_SUCCESS, 6, "hello"},
        QueryCase{"ExpandNotExpanded", true, REG_EXPAND_SZ, std::string("%TEMP%\0", 7), 1024, ERROR_SUCCESS, 7,
                  "%TEMP%"},
        QueryCase{"DwordIsInvalidData", true, REG_DWORD, std::string("\x01\0\0\0", 4), 1024, ERROR_INVALID_DATA,
                  0, ""},
        QueryCase{"BinaryIsInvalidData", true, REG_BINARY, std::string("ab\0", 3), 1024, ERROR_INVALID_DATA, 0, ""},
        QueryCase{"LongerThanBuffer", true, REG_SZ, std::string(40, 'a') + '\0', 16, ERROR_MORE_DATA, 0, ""},
        QueryCase{"ExactFit", true, REG_SZ, std::string(15, 'a') + '\0', 16, ERROR_SUCCESS, 16,
                  std::string(15, 'a')},
        QueryCase{"NoDataGivesEmptyText", true, REG_SZ, "", 1024, ERROR_SUCCESS, 0, ""},
        // The A call adds the missing NUL to a text stored without one, and counts it.
        QueryCase{"NoTerminatorGetsOne", true, REG_SZ, "abc", 1024, ERROR_SUCCESS, 4, "abc"},
        QueryCase{"NoTerminatorNeedsRoomForIt", true, REG_SZ, "abc", 3, ERROR_MORE_DATA, 0, ""},
        QueryCase{"MissingValue", false, REG_SZ, "", 1024, ERROR_FILE_NOT_FOUND, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegkeyTest, SetStringValueStoresTextAndItsNul) {
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  for (const std::string text : {"", "0", "-1234567890123", "6f1c0d8e-1b2a-4c3d-9e8f-0a1b2c3d4e5f"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(key.SetStringValue("guid", text.c_str()), ERROR_SUCCESS);
    DWORD type = 0;
    // The stored size counts the NUL, so even an empty text occupies one byte and differs from a
    // value without data.
    EXPECT_EQ(stored("guid", &type), text + '\0');
    EXPECT_EQ(type, REG_SZ);
    char buf[1024] = {};
    ULONG n = sizeof buf;
    EXPECT_EQ(key.QueryStringValue("guid", buf, &n), ERROR_SUCCESS);
    EXPECT_EQ(n, text.size() + 1);
    EXPECT_EQ(std::string(buf), text);
  }
}

TEST_F(RegkeyTest, FailedOpenKeepsTheKeyHeld) {
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  HKEY held = key.m_hKey;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing\\Key"), ERROR_FILE_NOT_FOUND);
  // The new key has to be opened before the old one is given up; closing first would leave the
  // object without a key after a failure.
  EXPECT_EQ(key.m_hKey, held);
  EXPECT_EQ(key.SetStringValue("shift", "42"), ERROR_SUCCESS);  // still open and usable
}

TEST_F(RegkeyTest, OpenReplacesAndCloseReleases) {
  Regkey key;
  EXPECT_EQ(key.m_hKey, nullptr);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);  // nothing held: nothing changes
  EXPECT_EQ(key.m_hKey, nullptr);

  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  HKEY first = key.m_hKey;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_SUCCESS);
  // Handles are compared by use, not by value, because the wrapper's own member already holds the
  // next key.
  EXPECT_FALSE(stillOpen(first));  // the key held before was closed
  HKEY second = key.m_hKey;
  EXPECT_TRUE(stillOpen(second));
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_EQ(key.m_hKey, nullptr);
  EXPECT_FALSE(stillOpen(second));

  HKEY third = nullptr;
  {
    Regkey scoped;
    ASSERT_EQ(scoped.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
    third = scoped.m_hKey;
  }
  EXPECT_FALSE(stillOpen(third));  // destroying the object closed its key
}

TEST_F(RegkeyTest, NullTextIsRefused) {
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  // A null text is answered with an error code, unlike a missing key or length, which stops the
  // program in debug builds.
  EXPECT_EQ(key.SetStringValue("guid", nullptr), ERROR_INVALID_PARAMETER);
}

#ifndef NDEBUG
TEST_F(RegkeyTest, CallsWithoutAKeyOrLengthAreProgrammingErrors) {
  // The threadsafe style runs the test program anew for the dying statement, so threads already
  // running do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buf[8];
  ULONG n = sizeof buf;
  EXPECT_DEATH(Regkey().SetStringValue("v", "x"), "m_hKey != NULL");
  EXPECT_DEATH(Regkey().QueryStringValue("v", buf, &n), "m_hKey != NULL");
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  EXPECT_DEATH(key.QueryStringValue("v", buf, nullptr), "pnChars != NULL");
}
#endif
