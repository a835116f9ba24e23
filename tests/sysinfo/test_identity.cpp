#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/libloader.h"
#include "platform/registry/registry.h"
#include "sysinfo/DeviceIdentity.h"
#include "tests/harness/log_root_test.h"
#include "tests/harness/registry_values.h"

namespace {

namespace fs = std::filesystem;

class IdentityTest : public ovltest::LogRootTest {
 protected:

  // Stores the bytes as given under any registry type, which lets a test write a value of the
  // wrong type. The key is created if missing and opened if present. No terminator is added here.
  static void putPlatform(const char* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPlatformKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void putString(const char* name, const std::string& text) {
    // REG_SZ data includes its terminating NUL, hence the size plus one: "p" is stored as two
    // bytes.
    putPlatform(name, REG_SZ, std::string(text.c_str(), text.size() + 1));
  }
  static bool platformKeyExists() { return ovltest::regKeyExists(HKEY_LOCAL_MACHINE, kPlatformKeyPath); }

  // A copy of the identity program in a folder of its own, with libhwid.so taken from `library`
  // (a file name in build/bin), or none when it is empty.
  std::string programIn(const std::string& folder, const std::string& library, const std::string& program) {
    // The folder name must be new within the test: copy_file throws when the target file is
    // already there.
    const std::string dir = root() + "/" + folder;
    fs::create_directories(dir);
    fs::copy_file(ovltest::bin(program), dir + "/" + program);
    // Whatever file is chosen gets the real library's name, so the program tries to load it as its
    // hardware id library.
    if (!library.empty()) fs::copy_file(ovltest::bin(library), dir + "/" + kHardwareIdLibrary);
    return dir + "/" + program;
  }
};

const std::regex kIdForm("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

}  // namespace

// The real library beside this test program.
TEST_F(IdentityTest, HardwareIdComesFromTheLibraryAndIsStable) {
  ASSERT_TRUE(fs::exists(ovltest::bin(kHardwareIdLibrary)));
  const std::string id = getHardwareId();
  // The null id is what a program without a usable library gets, so this shows that the library
  // was found and called.
  EXPECT_NE(id, kNullHardwareId);
  EXPECT_LE(id.size(), 39u);
  EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
  EXPECT_EQ(getHardwareId(), id);

  // The machine id is not handed out as it is.
  const std::string machineId = ovltest::readFile("/etc/machine-id");
  if (machineId.size() >= 32) {
    std::string plain = id;
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    EXPECT_EQ(plain.find(machineId.substr(0, 32)), std::string::npos);
  }

  // Another program beside the same library gets the same id.
  auto r = ovltest::run(ovltest::bin("ovltest_identity"), {"hwid"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The brackets come from the program and make an empty id visible in its output.
  EXPECT_EQ(r.out, "[" + id + "]\n");
}

TEST_F(IdentityTest, HardwareIdOnManyThreadsAtOnce) {
  const std::string expected = getHardwareId();
  // Sized before the threads start: each thread writes only its own element and nothing is
  // resized, so no lock is needed around the results.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&ids, t] {
      // Repeated calls make it likelier that threads overlap; the result of the last one is kept
      // for the comparison.
      for (int i = 0; i < 20; ++i) ids[t] = getHardwareId();
    });
  for (auto& th : threads) th.join();
  for (const auto& id : ids) EXPECT_EQ(id, expected);
}

// Two outcomes are kept apart: a library that is missing, cannot be loaded or lacks the function
// gives the null id, while one that is called and writes nothing gives an empty id.
TEST_F(IdentityTest, HardwareIdWithoutAUsableLibrary) {
  struct Case {
    const char* folder;
    const char* library;  // copied as libhwid.so beside the program
    const char* hwidEnv;  // what the stand-in library writes (nullptr: nothing)
    std::string expected;
  };
  // In the last case the text is longer than the buffer and comes back cut to its first 64
  // characters.
  const std::vector<Case> cases = {
      {"none", "", nullptr, kNullHardwareId},
      {"no-export", "libovltest_plain.so", nullptr, kNullHardwareId},
      {"not-a-library", "ovltest_nostamp", nullptr, kNullHardwareId},
      {"writes-nothing", "libovltest_hwid.so", nullptr, ""},
      // Taken exactly as written: no characters are stripped.
      {"braces", "libovltest_hwid.so", "{AB-CD}", "{AB-CD}"},
      // A library that fills the whole buffer gives no more than the buffer.
      {"fills-buffer", "libovltest_hwid.so", "0123456789012345678901234567890123456789012345678901234567890123456789",
       "0123456789012345678901234567890123456789012345678901234567890123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string program = programIn(c.folder, c.library, "ovltest_identity");
    std::map<std::string, std::string> env;
    if (c.hwidEnv) env["OVLTEST_HWID"] = c.hwidEnv;
    auto r = ovltest::run(program, {"hwid"}, "", std::chrono::seconds(20), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[" + c.expected + "]\n");
  }
}

// The installed version: the platform's, when both of its values are there.
TEST_F(IdentityTest, InstalledVersionFromThePlatformKey) {
  // A case stores some values and then checks both readPlatformInstallInfo and
  // getInstalledVersion. Version is read before Path: without a readable Version the path stays
  // untouched, whereas a missing Path leaves the version already filled in although the call
  // fails. getInstalledVersion must then turn to the file version. An empty Version is a value
  // like others and is returned as such.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> strings;  // REG_SZ values to store
    bool readOk;
    std::string version;  // readPlatformInstallInfo's version output ("-" untouched)
    std::string path;     // its path output ("-" untouched)
    std::string installed;
  };
  const std::string fileVersion = OVL_TEST_FILE_VERSION;
  // With its terminating NUL the first text takes 64 bytes and the second 65, one on each side of
  // the limit.
  const std::string long63(63, '9'), long64(64, '9');
  const std::vector<Case> cases = {
      {"both values", {{"Version", "2.4.1.77"}, {"Path", "/opt/tavrin/kwr"}}, true, "2.4.1.77", "/opt/tavrin/kwr",
       "2.4.1.77"},
      {"version in any form", {{"Version", "v2 (beta) build 7"}, {"Path", "p"}}, true, "v2 (beta) build 7", "p",
       "v2 (beta) build 7"},
      {"empty version", {{"Version", ""}, {"Path", "p"}}, true, "", "p", ""},
      {"63 characters fit", {{"Version", long63}, {"Path", "p"}}, true, long63, "p", long63},
      {"64 characters do not", {{"Version", long64}, {"Path", "p"}}, false, "-", "-", fileVersion},
      {"version without path", {{"Version", "2.4.1.77"}}, false, "2.4.1.77", "-", fileVersion},
      {"path without version", {{"Path", "/opt/tavrin/kwr"}}, false, "-", "-", fileVersion},
      {"key present, empty", {}, false, "-", "-", fileVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Results are ignored, as there may be no key to delete.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPlatformKeyPath);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPlatformKeyPath);
    // Creates the key with a value that nobody asks for, so the case without strings tests a key
    // that exists but lacks both values, not a missing key.
    putPlatform("placeholder", REG_DWORD, std::string(4, '\0'));
    for (const auto& [name, text] : c.strings) putString(name, text);

    // The dash tells an output that was never written from one set to an empty string.
    std::string path = "-", version = "-";
    EXPECT_EQ(readPlatformInstallInfo(path, version), c.readOk);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(path, c.path);
    std::string installed = "0.0.0.0";
    EXPECT_TRUE(getInstalledVersion(installed));
    EXPECT_EQ(installed, c.installed);
  }
  EXPECT_EQ(log(), "") << "nothing here is worth a log line";
}

TEST_F(IdentityTest, VersionStoredWithAnotherTypeIsNotRead) {
  // The length is passed so that exactly the four bytes of a DWORD are stored. Path is valid, so
  // only the type of Version can make the read fail.
  putPlatform("Version", REG_DWORD, std::string("\x01\x02\x03\x04", 4));
  putString("Path", "/opt/tavrin/kwr");
  std::string path, version;
  EXPECT_FALSE(readPlatformInstallInfo(path, version));
  std::string installed = "0.0.0.0";
  EXPECT_TRUE(getInstalledVersion(installed));
  EXPECT_EQ(installed, OVL_TEST_FILE_VERSION);
}

TEST_F(IdentityTest, MissingPlatformKeyIsCreatedEmptyAndTheFileVersionUsed) {
  ASSERT_FALSE(platformKeyExists());
  // The first call meets no key and creates it; the second meets the empty key left by the first.
  // Both must give the file version.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::string installed = "0.0.0.0";
    EXPECT_TRUE(getInstalledVersion(installed));
    EXPECT_EQ(installed, OVL_TEST_FILE_VERSION);
    EXPECT_TRUE(platformKeyExists());
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlatformKeyPath, 0, KEY_READ, &k), ERROR_SUCCESS);
  char name[64];
  DWORD n = sizeof name;
  // No value at index 0 means that the key holds none at all: the fallback version is not written
  // into it.
  EXPECT_EQ(RegEnumValueA(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

// The executable's own version resource, through programs of the build.
TEST_F(IdentityTest, ExecutableVersionFallbacks) {
  struct Case {
    const char* name;
    const char* program;
    bool versionOnly;  // the platform key holds "Version" but no "Path"
    std::string out;
  };
  const std::vector<Case> cases = {
      {"stamped program", "ovltest_identity", false, std::string("1 ") + OVL_TEST_FILE_VERSION + "\n"},
      {"stamped program, platform half there", "ovltest_identity", true,
       std::string("1 ") + OVL_TEST_FILE_VERSION + "\n"},
      {"program without a version", "ovltest_identity_nostamp", false, "0 0.0.0.0\n"},
      // The platform's half-read version must not leak into the caller's text.
      {"program without a version, platform half there", "ovltest_identity_nostamp", true, "0 0.0.0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPlatformKeyPath);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPlatformKeyPath);
    if (c.versionOnly) putString("Version", "9.9.9.9");
    auto r = ovltest::run(ovltest::bin(c.program), {"version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Falling back to the file version, or finding none, is not logged; the file must not even have
  // been created.
  EXPECT_FALSE(fs::exists(serviceLog())) << log();
}

TEST_F(IdentityTest, UnreadablePlatformKeyIsLoggedAndTheFileVersionUsed) {
  // A user who may not create the key under HKEY_LOCAL_MACHINE.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  const std::string appData = root() + "/nobody-appdata";
  fs::create_directories(appData);
  // nobody's own folder: a fallback folder that others may write is not used for the log.
  ASSERT_EQ(::chown(appData.c_str(), 65534, 65534), 0);

  auto r = ovltest::run(ovltest::kSetpriv, ovltest::asUser("65534", {ovltest::bin("ovltest_identity"), "version"}),
                        "", std::chrono::seconds(20), {{"APPDATA", appData}, {"TEMP", appData}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("1 ") + OVL_TEST_FILE_VERSION + "\n");
  const std::string logText = ovltest::readFile(appData + "/Tavrin/ZEL/3.0/zel_log.txt") + log();
  // The warning is the entry's own level: the header line right before the message holds "[3]".
  const size_t msg = logText.find("\r\nOpen and Read device id from Reg failed.\r\n");
  ASSERT_NE(msg, std::string::npos) << logText;
  const size_t header = logText.rfind("\r\n", msg - 1);
  const size_t headerStart = header == std::string::npos ? 0 : header + 2;
  EXPECT_EQ(logText.compare(headerStart, 3, "[3]"), 0) << logText.substr(headerStart, msg - headerStart);
  EXPECT_FALSE(platformKeyExists());
}
