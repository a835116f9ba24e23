// The device id across the product keys, the user id per application, the port and the hardware id.
#include <cstdlib>

#include "core/identity.h"
#include "platform/registry/registry.h"
#include "tests/core/core_fixture.h"
#include "tests/harness/registry_values.h"

using namespace BXNClient;
using ovltest::regString;

namespace {

// The size counts the terminating zero, as REG_SZ data should. A failed ASSERT leaves only this
// helper, not the test that called it.
void setSz(HKEY root, const char* key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
}

// Stores the bytes exactly as given, with no zero added, so a test can pair any type with any
// length.
void setRaw(HKEY root, const char* key, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(k);
}

// The marker keeps a value that is absent apart from one that is there but empty.
std::string guid(const char* key) { return regString(HKEY_LOCAL_MACHINE, key, "guid").value_or("<missing>"); }

class IdentityTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the machine hive is root's";
  }
};

const std::string kZ = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";

}  // namespace

TEST_F(IdentityTest, DeviceIdTableOfStoredKeys) {
  struct Case {
    const char* name;
    std::string zel, bxn;  // "" not there; "-" an empty value; "long" 80 characters
    std::string result;    // "new": a new id
    std::string zelAfter, bxnAfter;
  };
  // Well over the 36 characters of an id, for a stored value that is too long to be used.
  const std::string longId(80, 'f');
  const std::vector<Case> cases = {
      {"fresh machine", "", "", "new", "new", "new"},
      {"ZEL only", kZ, "", kZ, kZ, kZ},
      {"BXN only", "", kB, kB, kB, kB},
      {"ZEL empty, BXN set", "-", kB, kB, kB, kB},
      {"both, different: ZEL wins", kZ, kB, kZ, kZ, kZ},
      {"ZEL too long: kept, BXN used", "long", kB, kB, "long", kB},
      {"ZEL too long, BXN missing: kept, a new id for BXN", "long", "", "new", "long", "new"},
      {"BXN too long: kept, ZEL used", kZ, "long", kZ, kZ, "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a machine without the values of the row before; otherwise the ZEL id of "ZEL
    // only" would still win in "BXN only". The calls stay balanced: the first TearDown here
    // matches the framework's SetUp, and the framework's TearDown matches the last SetUp.
    TearDown();
    SetUp();
    // Turns the table's shorthand into a stored value. An empty string writes nothing, so the
    // value stays absent.
    auto put = [&](const char* key, const std::string& v) {
      if (v == "-") setSz(HKEY_LOCAL_MACHINE, key, "guid", "");
      else if (v == "long") setSz(HKEY_LOCAL_MACHINE, key, "guid", longId);
      else if (!v.empty()) setSz(HKEY_LOCAL_MACHINE, key, "guid", v);
    };
    put(kZelKey, c.zel);
    put(kBxnKey, c.bxn);
    std::string dev, hw;
    getDevIdFromReg(dev, hw);
    // Holds for every row, including those where 80 characters are stored: an overlong value is
    // passed over, not cut down.
    ASSERT_EQ(dev.size(), 36u);
    if (c.result == "new") {
      EXPECT_TRUE(dev != kZ && dev != kB);
    } else {
      EXPECT_EQ(dev, c.result);
    }
    // Resolves the words of the table. "new" can only be compared with the id this call returned,
    // as it is not known beforehand.
    auto after = [&](const std::string& want) { return want == "new" ? dev : want == "long" ? longId : want; };
    EXPECT_EQ(guid(kZelKey), after(c.zelAfter));
    EXPECT_EQ(guid(kBxnKey), after(c.bxnAfter));
    EXPECT_EQ(guid(kLryaKey), dev) << "followers get the decided id";
    EXPECT_EQ(guid(kKwrKey), dev);
    std::string local;
    ASSERT_TRUE(getLocalHwId(local));
    EXPECT_EQ(hw, local);
    EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, kLryaKey, "hwid").value_or(""), local);
    const std::string log = logText();
    const auto first = log.find("Write guid and hwid to Reg succeed");
    // The entry belongs to making a new id, not to copying one. In "ZEL only" kZ is copied to the
    // BXN key and nothing is logged.
    EXPECT_EQ(first != std::string::npos, c.result == "new");
    if (first != std::string::npos) {
      // Searching from one past the first hit finds a second entry if there is one.
      EXPECT_EQ(log.find("Write guid and hwid", first + 1), std::string::npos) << "once";
    }
  }
}

TEST_F(IdentityTest, AStoredIdIsKeptAcrossCallsAndFollowersKeepTheirOwn) {
  // The follower starts with an id of its own and an empty hwid, while the ZEL and BXN keys have
  // nothing. The call therefore makes a new id for those two, leaves kB alone and fills in only
  // the hwid.
  setSz(HKEY_LOCAL_MACHINE, kLryaKey, "guid", kB);
  setSz(HKEY_LOCAL_MACHINE, kLryaKey, "hwid", "");
  std::string dev, hw, dev2, hw2;
  getDevIdFromReg(dev, hw);
  getDevIdFromReg(dev2, hw2);
  EXPECT_EQ(dev, dev2);
  EXPECT_EQ(guid(kZelKey), dev);
  EXPECT_EQ(guid(kLryaKey), kB) << "only its missing or empty values are written";
  EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, kLryaKey, "hwid").value_or(""), hw);
}

TEST_F(IdentityTest, HardwareIdFromTheLibraryLosesItsBracesAndHyphens) {
  struct Case {
    const char* written;
    const char* id;
  };
  // The last case writes 70 digits and expects the first 64, so the id is cut at 64 characters.
  for (const Case& c : {Case{"{AB-CD}", "ABCD"}, Case{"1234-5678", "12345678"},
                        Case{"0123456789012345678901234567890123456789012345678901234567890123456789",
                             "0123456789012345678901234567890123456789012345678901234567890123"}}) {
    SCOPED_TRACE(c.written);
    ::setenv("OVLTEST_HWID", c.written, 1);
    // A value left in the argument must be replaced when the library answers.
    std::string id = "stale";
    EXPECT_TRUE(getLocalHwId(id, "libovltest_hwid.so"));
    EXPECT_EQ(id, c.id);
  }
  ::unsetenv("OVLTEST_HWID");
  // Without the library the call reports failure, yet it still cleans the caller's value: "{x-y}"
  // loses its braces and hyphen and becomes "xy".
  std::string id = "{x-y}";
  EXPECT_FALSE(getLocalHwId(id, "libnot_there.so"));
  EXPECT_EQ(id, "xy");
}

TEST_F(IdentityTest, UserIdPerApplication) {
  std::string a, again, other;
  getAppGuid("demo", a);
  // The first call stores the id it makes under the application's name, and this one reads it
  // back.
  getAppGuid("demo", again);
  getAppGuid("other", other);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  EXPECT_EQ(regString(HKEY_CURRENT_USER, kUserIdsKey, "demo"), a);

  // An empty value that exists is a valid answer. It replaces the "x" the caller passed in, and no
  // id is made for it.
  setSz(HKEY_CURRENT_USER, kUserIdsKey, "empty", "");
  std::string e = "x";
  getAppGuid("empty", e);
  EXPECT_EQ(e, "");

  const std::string longId(100, 'a');
  setSz(HKEY_CURRENT_USER, kUserIdsKey, "long", longId);
  std::string l1, l2;
  getAppGuid("long", l1);
  getAppGuid("long", l2);
  EXPECT_EQ(l1.size(), 36u);
  EXPECT_NE(l1, l2) << "a value that cannot be read gives a new id each run";
  EXPECT_EQ(regString(HKEY_CURRENT_USER, kUserIdsKey, "long"), longId) << "and is kept";
}

TEST_F(IdentityTest, PortTable) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
    std::uint16_t port;
  };
  // The four bytes of a DWORD as they lie in memory, so all rows can carry their data as a string.
  auto dw = [](DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // Only a REG_DWORD from 1 to 65535 is taken; the other rows give 6688. The binary row has the
  // right length and bytes but the wrong type, and "7001" as text is not converted.
  const std::vector<Case> cases = {
      {"a REG_DWORD", REG_DWORD, dw(7001), 7001},
      {"65535", REG_DWORD, dw(65535), 65535},
      {"zero", REG_DWORD, dw(0), 6688},
      {"out of range", REG_DWORD, dw(70000), 6688},
      {"REG_SZ 66", REG_SZ, std::string("66\0", 3), 6688},
      {"a five-byte string", REG_SZ, std::string("7001\0", 5), 6688},
      {"binary of four bytes", REG_BINARY, dw(7001), 6688},
  };
  // Has to come before the loop, whose first setRaw creates the key. The first log check at the
  // end relies on this call too.
  EXPECT_EQ(readPortFromReg(), 6688) << "no key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same value, so no cleaning is needed in between.
    setRaw(HKEY_LOCAL_MACHINE, kBxnKey, "port", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    EXPECT_EQ(readPortFromReg(), c.port);
  }
  EXPECT_NE(logText().find("Open port from Reg failed."), std::string::npos);
  EXPECT_NE(logText().find("port in Reg is not a REG_DWORD from 1 to 65535"), std::string::npos);
}

TEST_F(IdentityTest, FileVersionOfTheRunningProgram) {
  std::string v;
  ASSERT_TRUE(getFileVersion(v));
  EXPECT_EQ(v, OVL_TEST_FILE_VERSION);
}
