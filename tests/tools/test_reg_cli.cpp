#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/harness/ovltest.h"

using ovltest::RunResult;

namespace {

// Most tests share this key and count on starting without it: the default value written in one
// test must be missing in another, and the usage test ends by checking that the key does not
// exist.
const char* kKey = "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0";

class RegCli : public ovltest::RootTest {
 protected:
  static RunResult reg(const std::vector<std::string>& args) {
    std::vector<std::string> a{"reg"};
    a.insert(a.end(), args.begin(), args.end());
    return ovltest::run(ovltest::bin("ovlctl"), a);
  }
  // ovlctl as the unprivileged user 65534.
  static RunResult regAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> a{ovltest::bin("ovlctl"), "reg"};
    a.insert(a.end(), args.begin(), args.end());
    return ovltest::run(ovltest::kSetpriv, ovltest::asUser("65534", a));
  }
  static void set(const std::string& key, const std::string& name, const std::string& type,
                  const std::vector<std::string>& data) {
    std::vector<std::string> a{"set", key, name, type};
    a.insert(a.end(), data.begin(), data.end());
    RunResult r = reg(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
};

}  // namespace

TEST_F(RegCli, ValuesRoundTripThroughSeparateProcesses) {
  // One value with its two printed forms: alone, as bare data, and in the key's listing, as name,
  // type and data separated by tabs. A null listed stands for a REG_SZ whose listing line is put
  // together from name and data.
  struct Row {
    const char* name;
    const char* type;
    std::vector<std::string> data;
    const char* shown;  // `query KEY NAME`
    const char* listed;  // `query KEY`
  };
  // The order of the rows counts, as the listing is compared whole and must show the values in the
  // order they were written. Some input changes form on the way: 0xFFFFFFFF comes back as
  // 4294967295, 00FF7a in lower case, and the strings of "list" on separate lines alone but joined
  // by a semicolon in the listing.
  const std::vector<Row> rows = {
      {"guid", "REG_SZ", {"6f1c0d8e-1b2a-4c3d-9e8f-0a1b2c3d4e5f"}, "6f1c0d8e-1b2a-4c3d-9e8f-0a1b2c3d4e5f\n", nullptr},
      {"with spaces", "REG_SZ", {"a \"quoted\" text with 'both' kinds"}, "a \"quoted\" text with 'both' kinds\n",
       nullptr},
      {"", "REG_SZ", {"the default"}, "the default\n", "(default)\tREG_SZ\tthe default"},
      {"empty", "REG_SZ", {""}, "\n", "empty\tREG_SZ\t"},
      {"port", "REG_DWORD", {"6789"}, "6789\n", "port\tREG_DWORD\t6789"},
      {"max", "reg_dword", {"0xFFFFFFFF"}, "4294967295\n", "max\tREG_DWORD\t4294967295"},
      {"path", "REG_EXPAND_SZ", {"%TEMP%\\ovl"}, "%TEMP%\\ovl\n", "path\tREG_EXPAND_SZ\t%TEMP%\\ovl"},
      {"list", "REG_MULTI_SZ", {"one", "two words"}, "one\ntwo words\n", "list\tREG_MULTI_SZ\tone;two words"},
      {"blob", "REG_BINARY", {"00FF7a"}, "00ff7a\n", "blob\tREG_BINARY\t00ff7a"},
  };
  // Everything is written before the first read, so a later write that damaged an earlier value
  // would show.
  for (const auto& r : rows) set(kKey, r.name, r.type, r.data);

  std::string listing;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RunResult q = reg({"query", kKey, r.name});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, r.shown);
    listing += r.listed ? std::string(r.listed) : std::string(r.name) + "\tREG_SZ\t" + r.data[0];
    listing += "\n";
  }
  RunResult all = reg({"query", kKey});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, listing);

  // The values are what the registry calls of another process read.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0, port = 0, size = sizeof port;
  EXPECT_EQ(RegQueryValueExA(k, "port", nullptr, &type, reinterpret_cast<LPBYTE>(&port), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(port, 6789u);
  char guid[64] = {};
  // The size is both input and output: the call before left the DWORD's 4 bytes in it, too few for
  // the text.
  size = sizeof guid;
  EXPECT_EQ(RegQueryValueExA(k, "guid", nullptr, &type, reinterpret_cast<LPBYTE>(guid), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 37u);  // the text and its NUL
  RegCloseKey(k);
}

TEST_F(RegCli, RootsShortOrLongAndNamesWithoutCase) {
  set("HKLM\\SOFTWARE\\T", "Value", "REG_SZ", {"m"});
  set("HKCU\\Software\\T", "Value", "REG_SZ", {"u"});
  struct Row {
    const char* key;
    const char* out;
  };
  // The same path holds "m" in one hive and "u" in the other, so a root resolved to the wrong hive
  // shows in the output. The value was written as "Value" and is asked for as "VALUE".
  for (const Row& r : {Row{"HKLM\\SOFTWARE\\T", "m\n"}, Row{"HKEY_LOCAL_MACHINE\\software\\t", "m\n"},
                       Row{"hklm\\SOFTWARE\\T", "m\n"}, Row{"HKCU\\Software\\T", "u\n"},
                       Row{"HKEY_CURRENT_USER\\SOFTWARE\\T", "u\n"}}) {
    SCOPED_TRACE(r.key);
    RunResult q = reg({"query", r.key, "VALUE"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, r.out);
  }
  set("HKCR\\ZEL.Ovalith.1", "", "REG_SZ", {"Ovalith Class"});
  // What was written under HKCR must be stored in the machine's Classes key; the next query reads
  // it through the long root name, in lower case.
  RunResult viaMachine = reg({"query", "HKLM\\SOFTWARE\\Classes\\ZEL.Ovalith.1", ""});
  EXPECT_EQ(viaMachine.out, "Ovalith Class\n");
  RunResult viaView = reg({"query", "HKEY_CLASSES_ROOT\\zel.ovalith.1", ""});
  EXPECT_EQ(viaView.out, "Ovalith Class\n");
}

TEST_F(RegCli, MissingThingsExitOne) {
  set(kKey, "present", "REG_SZ", {"x"});
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  // The key exists with one value, so the rows using it test a missing value, while those with
  // "Nowhere" test a missing key. Both must give the same status and message.
  const std::vector<Row> rows = {
      {{"query", kKey, "absent"}, "not found (2)"},
      {{"query", kKey, ""}, "not found (2)"},  // no default value was written
      {{"query", "HKLM\\SOFTWARE\\Nowhere"}, "not found (2)"},
      {{"query", "HKLM\\SOFTWARE\\Nowhere", "v"}, "not found (2)"},
      {{"delete", kKey, "absent"}, "not found (2)"},
      {{"delete", "HKLM\\SOFTWARE\\Nowhere"}, "not found (2)"},
  };
  for (const auto& r : rows) {
    // The name is put in quotes so that the row asking for the default value, whose name is empty,
    // can be told from one without a name.
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + (r.args.size() > 2 ? " '" + r.args[2] + "'" : ""));
    RunResult q = reg(r.args);
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out, "");
    EXPECT_NE(q.err.find(r.message), std::string::npos) << q.err;
  }
}

TEST_F(RegCli, DeleteValueThenKeyWithSubtree) {
  set(kKey, "guid", "REG_SZ", {"g"});
  set(kKey, "shift", "REG_SZ", {"-5"});
  set(std::string(kKey) + "\\Sub\\Deeper", "v", "REG_DWORD", {"1"});

  RunResult d = reg({"delete", kKey, "guid"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(reg({"query", kKey, "guid"}).status, 1);
  // The neighbour of the deleted value must survive, and it is the only value listed: the subkey
  // Sub does not appear among them.
  EXPECT_EQ(reg({"query", kKey}).out, "shift\tREG_SZ\t-5\n");

  // Deletes two levels above kKey, so the keys in between, kKey and Sub\Deeper must all go with
  // it.
  d = reg({"delete", "HKLM\\SOFTWARE\\Hollicore"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(reg({"query", kKey}).status, 1);
  EXPECT_EQ(reg({"query", std::string(kKey) + "\\Sub\\Deeper", "v"}).status, 1);
  EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE"}).status, 0);  // the parent stays
}

TEST_F(RegCli, UsageErrorsExitTwo) {
  // Besides wrong counts of arguments, the rows try data just outside its type: 4294967296 is one
  // more than a DWORD holds, and "abc" has an odd number of digits. Deleting a bare root is
  // refused as well.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"query"},
      {"frobnicate", kKey},
      {"query", "HKXX\\SOFTWARE"},
      {"query", kKey, "a", "b"},
      {"set", kKey, "v"},
      {"set", kKey, "v", "REG_QWORD", "1"},
      {"set", kKey, "v", "REG_DWORD", "-1"},
      {"set", kKey, "v", "REG_DWORD", "4294967296"},
      {"set", kKey, "v", "REG_DWORD", "12abc"},
      {"set", kKey, "v", "REG_BINARY", "0g"},
      {"set", kKey, "v", "REG_BINARY", "abc"},
      {"set", kKey, "v", "REG_SZ", "a", "b"},
      {"delete", "HKLM"},
      {"delete", kKey, "a", "b"},
  };
  for (const auto& args : rows) {
    std::string line;
    for (const auto& a : args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    RunResult r = reg(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
  // Status 1 means the key is not there: a refused "set" must not have created it before its type
  // or data was checked.
  EXPECT_EQ(reg({"query", kKey}).status, 1);  // nothing was written on the way
}

TEST_F(RegCli, OtherUsersReadTheMachineButCannotChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root().c_str(), 0755);
  set(kKey, "port", "REG_DWORD", {"6789"});

  RunResult q = regAsNobody({"query", kKey, "port"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "6789\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"set", kKey, "port", "REG_DWORD", "1"},
                                                                {"set", "HKLM\\SOFTWARE\\New", "v", "REG_SZ", "x"},
                                                                {"delete", kKey, "port"},
                                                                {"delete", kKey}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult w = regAsNobody(args);
    EXPECT_EQ(w.status, 2);
    EXPECT_NE(w.err.find("access denied (5)"), std::string::npos) << w.err;
  }
  EXPECT_EQ(reg({"query", kKey, "port"}).out, "6789\n");
  EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\New"}).status, 1);

  // The user's own hive is theirs, and not root's.
  RunResult own = regAsNobody({"set", "HKCU\\Software\\Hollicore\\BXN\\2.0", "app", "REG_SZ", "id"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(regAsNobody({"query", "HKCU\\Software\\Hollicore\\BXN\\2.0", "app"}).out, "id\n");
  EXPECT_EQ(reg({"query", "HKCU\\Software\\Hollicore\\BXN\\2.0", "app"}).status, 1);
}
