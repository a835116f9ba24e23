// The COM registration of OVLService in the registry: what each script writes and what removal leaves.
#include <gtest/gtest.h>

#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/registry/registry.h"
#include "service/ComRegistration.h"
#include "service/OvalithIds.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"

using namespace ComRegistration;

namespace {

const std::string kModule = "/opt/ovl dir/bin/OVLService";
const std::string C = ovl::com::formatGuid(CLSID_Ovalith);
const std::string A = ovl::com::formatGuid(APPID_OVLService);
const std::string L = ovl::com::formatGuid(LIBID_OVLServiceLib);
const std::string I = ovl::com::formatGuid(IID_IOvalith);
const std::string S = ovl::com::formatGuid(IID_IOvalithStatus);
const std::string P = ovl::com::formatGuid(CLSID_PSOAInterface);

using ovltest::regKeyExists;

// An empty name reads the key's default value. out is written only if the value exists, so a
// missing value leaves the caller's string as it was.
bool value(HKEY root, const std::string& key, const char* name, std::string* out = nullptr) {
  auto v = ovltest::regString(root, key, name);
  if (v && out) *out = *v;
  return v.has_value();
}

struct Expect {
  std::string key;
  const char* name;
  std::string value;
};

std::vector<Expect> written() {
  return {
      {"AppID\\" + A, "", "OVLService"},
      {"AppID\\OVLService.EXE", "AppID", A},
      {"ZEL.Ovalith.1", "", "Ovalith Class"},
      {"ZEL.Ovalith.1\\CLSID", "", C},
      {"ZEL.Ovalith", "", "Ovalith Class"},
      {"ZEL.Ovalith\\CurVer", "", "ZEL.Ovalith.1"},
      {"CLSID\\" + C, "", "Ovalith Class"},
      {"CLSID\\" + C, "AppID", A},
      {"CLSID\\" + C + "\\ProgID", "", "ZEL.Ovalith.1"},
      {"CLSID\\" + C + "\\VersionIndependentProgID", "", "ZEL.Ovalith"},
      {"CLSID\\" + C + "\\LocalServer32", "", "\"" + kModule + "\""},
      {"CLSID\\" + C + "\\LocalServer32", "ServerExecutable", kModule},
      {"CLSID\\" + C + "\\TypeLib", "", L},
      {"CLSID\\" + C + "\\Version", "", "1.0"},
      {"TypeLib\\" + L + "\\1.0", "", "OVLServiceLib"},
      {"TypeLib\\" + L + "\\1.0\\0\\win32", "", kModule},
      {"Interface\\" + I, "", "IOvalith"},
      {"Interface\\" + I + "\\TypeLib", "", L},
      {"Interface\\" + I + "\\ProxyStubClsid32", "", P},
      // The object's second interface: a client's marshaler finds its proxy here too.
      {"Interface\\" + S, "", "IOvalithStatus"},
      {"Interface\\" + S + "\\TypeLib", "", L},
      {"Interface\\" + S + "\\ProxyStubClsid32", "", P},
  };
}

class RegistrationTest : public ovltest::RootTest {};

}  // namespace

TEST_F(RegistrationTest, RegisterWritesTheScriptsAndRemovalLeavesOnlyTheParents) {
  struct Case {
    Scope scope;
    HKEY root;
    const char* name;
  };
  const Case cases[] = {{Scope::Machine, HKEY_LOCAL_MACHINE, "machine"}, {Scope::User, HKEY_CURRENT_USER, "user"}};
  for (const Case& c : cases) {
    ASSERT_EQ(registerAppId(c.scope, kModule), S_OK) << c.name;
    ASSERT_EQ(registerClass(c.scope, kModule), S_OK) << c.name;
    for (const Expect& e : written()) {
      std::string v;
      EXPECT_TRUE(value(c.root, "Software\\Classes\\" + e.key, e.name, &v)) << c.name << ": " << e.key;
      EXPECT_EQ(v, e.value) << c.name << ": " << e.key << " " << e.name;
      EXPECT_TRUE(value(HKEY_CLASSES_ROOT, e.key, e.name)) << c.name << ": HKCR sees " << e.key;
    }
    EXPECT_TRUE(regKeyExists(c.root, "Software\\Classes\\CLSID\\" + C + "\\Programmable")) << c.name;

    // Registration again rewrites the class key: what else was below it goes.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(c.root, ("Software\\Classes\\CLSID\\" + C + "\\InprocServer32").c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(registerClass(c.scope, kModule), S_OK);
    EXPECT_FALSE(regKeyExists(c.root, "Software\\Classes\\CLSID\\" + C + "\\InprocServer32")) << c.name;

    ASSERT_EQ(setLocalService(c.scope, "OVLService"), S_OK);
    std::string svc;
    EXPECT_TRUE(value(c.root, "Software\\Classes\\AppID\\" + A, "LocalService", &svc));
    EXPECT_EQ(svc, "OVLService");
    ASSERT_EQ(deleteLocalService(c.scope), S_OK);
    EXPECT_FALSE(value(c.root, "Software\\Classes\\AppID\\" + A, "LocalService"));
    EXPECT_EQ(deleteLocalService(c.scope), S_OK) << "deleting a missing value is no failure";

    ASSERT_EQ(unregisterClass(c.scope), S_OK);
    ASSERT_EQ(unregisterAppId(c.scope), S_OK);
    for (const char* gone : {"ZEL.Ovalith.1", "ZEL.Ovalith"}) {
      EXPECT_FALSE(regKeyExists(c.root, std::string("Software\\Classes\\") + gone)) << c.name << " " << gone;
    }
    for (const std::string& gone : {"CLSID\\" + C, "AppID\\" + A, std::string("AppID\\OVLService.EXE"),
                                    "TypeLib\\" + L, "Interface\\" + I, "Interface\\" + S}) {
      EXPECT_FALSE(regKeyExists(c.root, "Software\\Classes\\" + gone)) << c.name << " " << gone;
    }
    for (const char* kept : {"AppID", "CLSID"}) {
      EXPECT_TRUE(regKeyExists(c.root, std::string("Software\\Classes\\") + kept)) << c.name << " " << kept;
    }
    EXPECT_EQ(unregisterClass(c.scope), S_OK) << "removing twice is no failure";
    EXPECT_EQ(unregisterAppId(c.scope), S_OK);
  }
}

TEST_F(RegistrationTest, TheStartDecisionReadsTheAppIdKey) {
  // has starts as true, so the false expected further down must have been written by a query.
  bool has = true;
  std::string name;
  EXPECT_EQ(queryLocalService(&has, &name), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(registerAppId(Scope::Machine, kModule), S_OK);
  // Three answers are told apart: no AppID key gives ERROR_FILE_NOT_FOUND, a key without
  // LocalService gives success with has false, and a key with it gives success with has true and
  // the name.
  EXPECT_EQ(queryLocalService(&has, &name), ERROR_SUCCESS);
  EXPECT_FALSE(has);
  ASSERT_EQ(setLocalService(Scope::Machine, "OVLService"), S_OK);
  EXPECT_EQ(queryLocalService(&has, &name), ERROR_SUCCESS);
  EXPECT_TRUE(has);
  EXPECT_EQ(name, "OVLService");
  // The machine key exists by now, but the user scope needs a key under its own root and fails
  // instead of creating one.
  EXPECT_EQ(setLocalService(Scope::User, "x"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      << "no AppID key for this user";
}
