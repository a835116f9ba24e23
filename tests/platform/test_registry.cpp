/*
 * Drives the Reg* calls against hive files on disk: value round trips, size rules, names,
 * enumeration, dead handles, access masks, the merged classes view, writers at once and several
 * users. The tests go through thin wrappers that hand back the raw status, while Key closes its
 * handle at the end of a scope, so a test that wants a fresh look at a key writes it in an inner
 * block first. Several tests count on the hives being absent when they start. Code that runs as
 * another user does so in a forked child, which gathers mismatches as text and sends them to the
 * parent through a pipe.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/core/knownfolders.h"
#include "platform/registry/registry.h"
#include "tests/harness/ovltest.h"

using ovl::platform::machineHivePath;
using ovl::platform::userHivePath;

namespace {

// An owned handle for the tests.
struct Key {
  // Null means nothing is owned. A failed open leaves it null, so the destructor then has nothing
  // to close.
  HKEY h = nullptr;
  Key() = default;
  explicit Key(HKEY k) : h(k) {}
  ~Key() {
    // The status is dropped here. A test that checks what closing returns calls RegCloseKey itself
    // and then sets h to null.
    if (h) RegCloseKey(h);
  }
  // A copy would close the same handle twice, so a Key is passed by reference.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Asks for full access unless told otherwise. Keys missing along the path are made too, and disp,
// when given, tells whether the last one was created or was there already.
LONG create(HKEY root, const std::string& path, Key& k, REGSAM sam = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
  return RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &k.h, disp);
}

// The default mask reads only: a set or delete through such a handle gets ERROR_ACCESS_DENIED, so
// a test that writes passes its own mask.
LONG open(HKEY root, const std::string& path, Key& k, REGSAM sam = KEY_READ) {
  return RegOpenKeyExA(root, path.c_str(), 0, sam, &k.h);
}

// Stores exactly data.size() bytes, with embedded NULs kept and no terminator added, which lets a
// test store a text that lacks its NUL.
LONG setRaw(HKEY k, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

LONG setText(HKEY k, const char* name, const std::string& text) {
  // The extra byte is the terminator that c_str() guarantees: "0123456789" is stored as 11 bytes.
  return setRaw(k, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

// Reads a value whole; the status of the failing call otherwise.
LONG getRaw(HKEY k, const char* name, DWORD& type, std::string& data) {
  DWORD size = 0;
  // The first call passes no buffer and learns the size; the second fills a buffer of that size.
  LONG st = RegQueryValueExA(k, name, nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return st;
  data.assign(size, '\0');
  st = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
  // The second call sets size to what it delivered, so the text ends where the data does.
  data.resize(size);
  return st;
}

// Any failure gives "<missing>", so a handle without read access or one whose key was deleted
// looks the same as an absent value. Where the reason matters, the tests check the status of the
// call itself.
std::string getText(HKEY k, const char* name) {
  DWORD type = 0;
  std::string data;
  if (getRaw(k, name, type, data) != ERROR_SUCCESS) return "<missing>";
  // Cuts at the first NUL. Without one, find returns npos and substr keeps the whole text.
  return data.substr(0, data.find('\0'));
}

// Lists by index until a call does not succeed. An error at index 0 therefore also reads as an
// empty list, not just a key without subkeys.
std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> r;
  char buf[256];
  for (DWORD i = 0;; ++i) {
    // The call takes the room in cch and puts the name's length there, so it is set again each
    // round. Otherwise a short name would leave too little room for a longer one after it.
    DWORD cch = sizeof buf;
    if (RegEnumKeyExA(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    r.emplace_back(buf, cch);
  }
  return r;
}

// The same loop for values; the default value appears as an empty name.
std::vector<std::string> valueNames(HKEY k) {
  std::vector<std::string> r;
  char buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD cch = sizeof buf;
    if (RegEnumValueA(k, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    r.emplace_back(buf, cch);
  }
  return r;
}

// "t", 3, "_", 7 -> "t3_7" (built by appending: GCC 12 misreports `"t" + std::to_string(...)`).
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string r;
  // Numbers need their own branch: adding an int to a std::string compiles but appends one
  // character with that code. A char counts as arithmetic here too, so 'a' would come out as "97";
  // separators are passed as texts.
  auto add = [&r](const auto& p) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(p)>>)
      r += std::to_string(p);
    else
      r += p;
  };
  (add(parts), ...);
  return r;
}

unsigned modeOf(const std::string& path) {
  // Zeroed first, so a path that cannot be examined gives mode 0, which matches none of the modes
  // the tests expect.
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits with set-id and sticky, and drops the file type, so a shared sticky
  // folder compares equal to 01777.
  return st.st_mode & 07777;
}

// Runs fn in a child process (optionally as another user) and returns what it reported: an empty
// text means every check in the child held.
std::string inChild(const std::function<std::string()>& fn, int uid = -1) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them. The uid serves as the group id as well.
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      report = "could not change user";
    else
      report = fn();
    // Leaving with _exit skips the exit handlers and static destructors the child copied from the
    // test program. A failed write becomes status 3, which the parent reports as an abnormal end.
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now: while it stayed open, read would wait for more
  // instead of returning 0 when the child exits.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waits only after the pipe is drained. The other way round, a report larger than the pipe holds
  // would block the child in write while the parent waited for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have reported nothing, so the note is added here to keep an empty
  // text from passing for success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
  return out;
}

// Accumulates mismatches inside a child process.
struct Checks {
  std::string report;
  // Takes plain numbers, so status codes go in directly and texts are compared by the caller, with
  // 1 wanted for equal. EXPECT macros would not do here: their failures would be recorded in the
  // child's copy of the test state, and the parent would not see them.
  void eq(const std::string& what, long got, long want) {
    if (got != want) report += cat(what, ": got ", got, ", want ", want, "\n");
  }
};

class Registry : public ovltest::RootTest {};

}  // namespace

// ---- values ----------------------------------------------------------------------------------

struct TypedCase {
  const char* label;
  DWORD type;
  std::string data;
  bool nulAdded = false;  // a text without its NUL is read with one, as Windows' A call reads it
};

class TypedValues : public ovltest::RootTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedValues, RoundTripExactBytesAndType) {
  const auto& c = GetParam();
  {
    // The inner block closes the writing handle, so the checks below go through a handle opened
    // afterwards.
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", k), ERROR_SUCCESS);
    ASSERT_EQ(setRaw(k.h, "v", c.type, c.data), ERROR_SUCCESS);
  }
  Key k;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", k), ERROR_SUCCESS);
  // Both start with values that none of the cases expects, so a call that leaves its outputs
  // untouched shows up.
  DWORD type = 99, size = 12345;
  ASSERT_EQ(RegQueryValueExA(k.h, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, c.type);
  // "no terminator" is stored as 13 bytes and read as 14. The empty text is the exception: it
  // stays at 0 bytes, so its case does not set nulAdded.
  const std::string read = c.nulAdded ? c.data + '\0' : c.data;
  EXPECT_EQ(size, read.size());
  std::string got;
  ASSERT_EQ(getRaw(k.h, "v", type, got), ERROR_SUCCESS);
  EXPECT_EQ(got, read);
}

// Texts with NULs inside are built with an explicit length, since a std::string made from a bare
// literal stops at the first NUL. "hello world\0" counts 11 characters and the written NUL, hence
// 12.
INSTANTIATE_TEST_SUITE_P(
    Registry, TypedValues,
    ::testing::Values(TypedCase{"SzWithNul", REG_SZ, std::string("hello world\0", 12)},
                      TypedCase{"SzWithoutNul", REG_SZ, "no terminator", true},
                      TypedCase{"SzEmpty", REG_SZ, ""},
                      TypedCase{"SzOnlyNul", REG_SZ, std::string(1, '\0')},
                      TypedCase{"ExpandSzKeptAsWritten", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 10)},
                      TypedCase{"Dword", REG_DWORD, std::string("\x85\x1a\0\0", 4)},
                      TypedCase{"MultiSz", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
                      TypedCase{"BinaryWithZeros", REG_BINARY, std::string("\0\xff\0\x01", 4)},
                      TypedCase{"NoneEmpty", REG_NONE, ""},
                      TypedCase{"Utf8Text", REG_SZ, "\xc3\xa9t\xc3\xa9", true},
                      TypedCase{"MultiSzWithoutNul", REG_MULTI_SZ, std::string("a\0b", 3), true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, QuerySizeProtocol) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", k), ERROR_SUCCESS);
  ASSERT_EQ(setText(k.h, "name", "0123456789"), ERROR_SUCCESS);  // 11 bytes

  struct Row {
    const char* label;
    DWORD bufSize;
    LONG want;
    DWORD wantSize;
  };
  // On success or ERROR_MORE_DATA, size comes back as the size of the value, not of the buffer:
  // offering 10 is too little and returns 11, and offering 64 succeeds and also returns 11. The
  // type is filled in even when the data does not fit.
  for (const Row& r : {Row{"too small", 10, ERROR_MORE_DATA, 11}, Row{"empty buffer", 0, ERROR_MORE_DATA, 11},
                       Row{"exact", 11, ERROR_SUCCESS, 11}, Row{"larger", 64, ERROR_SUCCESS, 11}}) {
    SCOPED_TRACE(r.label);
    std::string buf(64, 'x');
    DWORD size = r.bufSize, type = 0;
    EXPECT_EQ(RegQueryValueExA(k.h, "name", nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size), r.want);
    EXPECT_EQ(size, r.wantSize);
    EXPECT_EQ(type, REG_SZ);
    if (r.want == ERROR_SUCCESS) {
      EXPECT_EQ(buf.substr(0, 11), std::string("0123456789\0", 11));
    }
  }
  // Type only, without data or size.
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(k.h, "name", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // A buffer without its size is a caller error, not a crash.
  BYTE b[4];
  EXPECT_EQ(RegQueryValueExA(k.h, "name", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(k.h, "missing", nullptr, &type, b, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirs) {
  {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\MixedCase\\Sub", k), ERROR_SUCCESS);
    ASSERT_EQ(setText(k.h, "Port", "1"), ERROR_SUCCESS);
    // Matches "Port" regardless of case, so the data changes to "2" while the name keeps the
    // spelling it was first written with.
    ASSERT_EQ(setText(k.h, "PORT", "2"), ERROR_SUCCESS);  // the same value
    ASSERT_EQ(setText(k.h, nullptr, "default"), ERROR_SUCCESS);
  }
  Key k;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\MIXEDCASE\\sub", k), ERROR_SUCCESS);
  EXPECT_EQ(getText(k.h, "port"), "2");
  EXPECT_EQ(getText(k.h, ""), "default");  // null and "" both name the default value
  // Two entries, not three: "PORT" added none. They come in the order they were made, with the
  // default value listed as an empty name.
  EXPECT_EQ(valueNames(k.h), (std::vector<std::string>{"Port", ""}));
  Key parent;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "software", parent, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(parent.h), std::vector<std::string>{"MixedCase"});
  DWORD disp = 0;
  Key again;
  // Creating with another spelling opens the key that is there and does not rename it, as the
  // second listing confirms.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedcase", again, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(subkeys(parent.h), std::vector<std::string>{"MixedCase"});
}

TEST_F(Registry, EnumerationOrderAndBuffers) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\Enum", k), ERROR_SUCCESS);
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    Key s;
    ASSERT_EQ(create(k.h, sub, s), ERROR_SUCCESS);
  }
  for (const char* v : {"zeta", "eta", "theta"}) ASSERT_EQ(setText(k.h, v, v), ERROR_SUCCESS);
  ASSERT_EQ(setText(k.h, "zeta", "rewritten"), ERROR_SUCCESS);  // keeps its place
  // Subkeys come sorted by name although they were made as beta, Alpha, gamma, whereas values keep
  // the order of their first write.
  EXPECT_EQ(subkeys(k.h), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(valueNames(k.h), (std::vector<std::string>{"zeta", "eta", "theta"}));

  char name[4];
  // Index 2 is "gamma" in the sorted order: 5 letters and a NUL do not fit in 4.
  DWORD cch = sizeof name;  // "gamma" needs 6
  EXPECT_EQ(RegEnumKeyExA(k.h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(k.h, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  char vname[16];
  BYTE data[4];
  DWORD vcch = sizeof vname, type = 0, size = sizeof data;  // "rewritten\0" needs 10
  // The name fits its buffer and the data does not, so the call fails for the data alone, and size
  // tells the 10 bytes needed.
  EXPECT_EQ(RegEnumValueA(k.h, 0, vname, &vcch, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  vcch = sizeof vname;
  EXPECT_EQ(RegEnumValueA(k.h, 3, vname, &vcch, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// ---- keys and handles ------------------------------------------------------------------------

TEST_F(Registry, MissingHiveReadsEmptyAndIsMadeOnFirstWrite) {
  Key k;
  // Reading without a hive must answer "not found" and must not make the file as a side effect,
  // which the pathExists check further down confirms.
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k.h, nullptr);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{});
  EXPECT_FALSE(ovl::platform::pathExists(machineHivePath()));

  DWORD disp = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", k, KEY_READ | KEY_WRITE, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_TRUE(ovl::platform::pathExists(machineHivePath()));
  // The machine hive is readable by everyone and written by its owner; the folder, taken as the
  // path up to its last slash, can be entered by everyone. The user's hive below is private at
  // 0600.
  EXPECT_EQ(modeOf(machineHivePath()), 0644u);
  EXPECT_EQ(modeOf(machineHivePath().substr(0, machineHivePath().rfind('/'))), 0755u);
  Key mid;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore", mid), ERROR_SUCCESS);  // made on the way

  Key user;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\X", user), ERROR_SUCCESS);
  EXPECT_EQ(modeOf(userHivePath()), 0600u);
}

// A write that fails on a hive that did not exist yet takes back the tables it made with it; the
// hive must still work afterwards, in this process too.
TEST_F(Registry, FailedFirstWriteLeavesAWorkingHive) {
  struct Row {
    const char* label;
    HKEY root;
    // A function rather than a text, so the path is worked out when the row is used.
    std::string (*hive)();
  };
  for (const Row& r : {Row{"machine", HKEY_LOCAL_MACHINE, machineHivePath}, Row{"user", HKEY_CURRENT_USER, userHivePath}}) {
    SCOPED_TRACE(r.label);
    ASSERT_FALSE(ovl::platform::pathExists(r.hive()));
    // Deleting is the failing first write: it needs the hive for writing and then finds no value
    // to delete. The reads that follow must see an empty hive, and the create after them must
    // succeed.
    EXPECT_EQ(RegDeleteValueA(r.root, "missing"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(r.root, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(subkeys(r.root), std::vector<std::string>{});
    Key k;
    ASSERT_EQ(create(r.root, "Software\\After", k), ERROR_SUCCESS);
    ASSERT_EQ(setText(k.h, "v", "kept"), ERROR_SUCCESS);
    EXPECT_EQ(getText(k.h, "v"), "kept");
    EXPECT_EQ(subkeys(r.root), std::vector<std::string>{"Software"});
  }
}

TEST_F(Registry, PathsAndParameters) {
  Key k;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\", k), ERROR_SUCCESS);  // trailing backslash ignored
  struct Row {
    const char* path;
    LONG want;
  };
  // A leading or doubled backslash leaves an empty name in the path, which is a malformed path and
  // reported differently from a well-formed path to a key that does not exist.
  for (const Row& r : {Row{"SOFTWARE\\A", ERROR_SUCCESS}, Row{"\\SOFTWARE\\A", ERROR_BAD_PATHNAME},
                       Row{"SOFTWARE\\\\A", ERROR_BAD_PATHNAME}, Row{"SOFTWARE\\B", ERROR_FILE_NOT_FOUND}}) {
    SCOPED_TRACE(r.path);
    Key o;
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, r.path, o), r.want);
  }
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A pointer the library did not hand out as a handle must be turned down by both open and close.
  HKEY bogus = reinterpret_cast<HKEY>(&k);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExA(bogus, "x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined keys are never closed
  // A length of 4 without data is refused; nothing is stored.
  EXPECT_EQ(RegSetValueExA(k.h, "v", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, AccessMasksAreEnforced) {
  {
    Key w;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acc", w), ERROR_SUCCESS);
    ASSERT_EQ(setText(w.h, "v", "1"), ERROR_SUCCESS);
  }
  // Three handles to one key with different rights. What counts is the mask asked for at open, so
  // the read handle is refused writes even though the same process can write through w.
  Key r, w, wow;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acc", r, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acc", w, KEY_WRITE), ERROR_SUCCESS);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acc", wow, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(setText(r.h, "v", "2"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(r.h, "v"), ERROR_ACCESS_DENIED);
  Key sub;
  EXPECT_EQ(create(r.h, "NewSub", sub), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeA(r.h, nullptr), ERROR_ACCESS_DENIED);
  DWORD size = 0;
  // A handle opened for writing alone cannot query, not even for the size.
  EXPECT_EQ(RegQueryValueExA(w.h, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(getText(r.h, "v"), "1");
  EXPECT_EQ(getText(wow.h, "v"), "1");  // one view for both
  EXPECT_EQ(setText(w.h, "v", "3"), ERROR_SUCCESS);
  // The reading handle was opened before this write and still sees it: values are looked up at the
  // time of the call, not kept from the open.
  EXPECT_EQ(getText(r.h, "v"), "3");
}

TEST_F(Registry, HandlesOfDeletedKeys) {
  Key parent, held;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", parent), ERROR_SUCCESS);
  // Makes Child and Grand in one call; held refers to Grand, which the tree delete below removes
  // along with its parent.
  ASSERT_EQ(create(parent.h, "Child\\Grand", held), ERROR_SUCCESS);
  ASSERT_EQ(setText(held.h, "v", "x"), ERROR_SUCCESS);

  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child"), ERROR_SUCCESS);
  // Recreating the same path makes a new key; the old handle stays dead.
  Key fresh;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child\\Grand", fresh), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(held.h, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(setText(held.h, "v", "y"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueA(held.h, "v"), ERROR_KEY_DELETED);
  Key sub;
  EXPECT_EQ(create(held.h, "X", sub), ERROR_KEY_DELETED);
  // An empty path means the key itself, and a deleted key cannot be reopened through its old
  // handle either.
  EXPECT_EQ(open(held.h, "", sub), ERROR_KEY_DELETED);
  char name[16];
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(held.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(getText(fresh.h, "v"), "<missing>");  // the values went with the old key

  // A handle to a deleted key still has to be closed and closes normally; after that it is no
  // longer a handle at all.
  EXPECT_EQ(RegCloseKey(held.h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(held.h), ERROR_INVALID_HANDLE);
  // Already closed above, so the destructor must not close it again.
  held.h = nullptr;
}

TEST_F(Registry, DeleteKeyAndTree) {
  Key root;
  ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\T", root), ERROR_SUCCESS);
  // Makes five keys: a, a\b, a\b\c, a\d and e. So "a" has a deeper tree below it, and "e" has no
  // subkeys.
  for (const char* p : {"a\\b\\c", "a\\d", "e"}) {
    Key k;
    ASSERT_EQ(create(root.h, p, k), ERROR_SUCCESS);
    ASSERT_EQ(setText(k.h, "v", p), ERROR_SUCCESS);
  }
  ASSERT_EQ(setText(root.h, "top", "1"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyA(root.h, "a"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKeyA(root.h, "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(root.h, nullptr), ERROR_INVALID_PARAMETER);
  // "E" finds "e", since deleting ignores case too, and having no subkeys it goes with the plain
  // call.
  EXPECT_EQ(RegDeleteKeyA(root.h, "E"), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(root.h), std::vector<std::string>{"a"});
  EXPECT_EQ(RegDeleteTreeA(root.h, "a"), ERROR_SUCCESS);
  // The first delete took the whole tree, so the second finds nothing and says so.
  EXPECT_EQ(RegDeleteTreeA(root.h, "a"), ERROR_FILE_NOT_FOUND);
  Key gone;
  EXPECT_EQ(open(root.h, "a\\b\\c", gone), ERROR_FILE_NOT_FOUND);

  Key k;
  // Gives the key a subkey again beside its value "top", so the emptying below has both kinds to
  // remove.
  ASSERT_EQ(create(root.h, "x\\y", k), ERROR_SUCCESS);
  // Without a subkey the key is emptied and stays.
  EXPECT_EQ(RegDeleteTreeA(root.h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(root.h), std::vector<std::string>{});
  EXPECT_EQ(valueNames(root.h), std::vector<std::string>{});
  // The handle still works after the emptying, which shows that the key itself was kept and not
  // deleted and made anew.
  EXPECT_EQ(setText(root.h, "again", "1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(root.h, "again"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(root.h, "again"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // the top of a hive stays
}

TEST_F(Registry, CorruptHiveIsAnErrorNotACrash) {
  // Content that is not a hive. Opening and creating both report ERROR_BADDB; creating does not
  // replace the broken file with a new one.
  ovltest::writeFile(machineHivePath(), std::string(4096, 'G'));
  Key k;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE", k), ERROR_BADDB);
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE", k), ERROR_BADDB);
}

// ---- HKEY_CLASSES_ROOT -----------------------------------------------------------------------

TEST_F(Registry, ClassesRootMergesUserOverMachine) {
  {
    // Shared exists in both hives with different texts, so the text that comes back tells which
    // hive answered. The other two keys exist on one side each.
    Key m, u;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Classes\\Shared", m), ERROR_SUCCESS);
    ASSERT_EQ(setText(m.h, "", "machine"), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "Software\\Classes\\MachineOnly", m), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\Classes\\Shared", u), ERROR_SUCCESS);
    ASSERT_EQ(setText(u.h, "", "user"), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\Classes\\UserOnly", u), ERROR_SUCCESS);
  }
  Key shared, mOnly;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, "shared", shared, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(getText(shared.h, ""), "user");
  EXPECT_EQ(open(HKEY_CLASSES_ROOT, "MachineOnly", mOnly), ERROR_SUCCESS);
  // The view lists the names of both hives together and sorted, with Shared appearing once.
  EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT), (std::vector<std::string>{"MachineOnly", "Shared", "UserOnly"}));

  // A new class key lands in the machine hive; a write to a key the user has goes to the user's.
  {
    Key c;
    DWORD disp = 0;
    // CLSID is in neither hive at this point, so the new keys have no user key to follow and go to
    // the machine's.
    ASSERT_EQ(create(HKEY_CLASSES_ROOT, "CLSID\\{1234}\\LocalServer32", c, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(setText(c.h, "", "/opt/server"), ERROR_SUCCESS);
    ASSERT_EQ(setText(shared.h, "extra", "1"), ERROR_SUCCESS);
    Key inUser;
    // Its parent exists in the user's hive alone, so the new subkey is made there, as the open of
    // UserOnly\Sub below confirms.
    ASSERT_EQ(create(HKEY_CLASSES_ROOT, "UserOnly\\Sub", inUser), ERROR_SUCCESS);
  }
  Key viaMachine, viaUser, notInUser;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{1234}\\LocalServer32", viaMachine), ERROR_SUCCESS);
  EXPECT_EQ(getText(viaMachine.h, ""), "/opt/server");
  // The new class must have gone to one hive, not both.
  EXPECT_EQ(open(HKEY_CURRENT_USER, "Software\\Classes\\CLSID", notInUser), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(open(HKEY_CURRENT_USER, "Software\\Classes\\Shared", viaUser), ERROR_SUCCESS);
  EXPECT_EQ(getText(viaUser.h, "extra"), "1");
  Key userSub;
  EXPECT_EQ(open(HKEY_CURRENT_USER, "Software\\Classes\\UserOnly\\Sub", userSub), ERROR_SUCCESS);

  // Subkeys of a merged key are looked up in both hives again, also through a handle opened before.
  Key clsid, server;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, "CLSID", clsid), ERROR_SUCCESS);
  {
    Key u;
    // The user's half of CLSID is made after clsid was opened, when the machine hive alone had
    // that key. The handle must still list {5678} from the user's hive beside {1234} from the
    // machine's.
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{5678}", u), ERROR_SUCCESS);
  }
  EXPECT_EQ(subkeys(clsid.h), (std::vector<std::string>{"{1234}", "{5678}"}));
  EXPECT_EQ(open(clsid.h, "{1234}\\LocalServer32", server), ERROR_SUCCESS);
  EXPECT_EQ(open(clsid.h, "{5678}", server), ERROR_SUCCESS);

  // Deleting through the view removes the user's key first, uncovering the machine's.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Shared"), ERROR_SUCCESS);
  // One delete took one layer, the user's. The machine's key was not touched, so the name still
  // opens and now answers "machine".
  Key uncovered;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, "Shared", uncovered), ERROR_SUCCESS);
  EXPECT_EQ(getText(uncovered.h, ""), "machine");
}

// ---- several writers -------------------------------------------------------------------------

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  // One counter per thread, sized beforehand, so the threads write to separate elements and need
  // no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        Key k;
        // Every thread also races to make the same keys.
        std::string path = cat("SOFTWARE\\Race\\K", i % 5);
        // Failures are counted here and checked after the join, on the main thread.
        if (create(HKEY_LOCAL_MACHINE, path, k) != ERROR_SUCCESS ||
            setText(k.h, cat("t", t, "_", i).c_str(), "v") != ERROR_SUCCESS)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // The names differ by thread and round, so a lost write shows as a missing name. Each key gets
  // 40 / 5 = 8 values from each of 8 threads, 64 in all, and five keys make 320.
  size_t total = 0;
  for (int i = 0; i < 5; ++i) {
    Key k;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, cat("SOFTWARE\\Race\\K", i), k), ERROR_SUCCESS);
    total += valueNames(k.h).size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcs = 4, kEach = 30;
  // A connection made before fork must not be what the children write through.
  {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Counter", k), ERROR_SUCCESS);
  }
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    // The child must leave through _exit; otherwise it would go on with the loop, fork children of
    // its own and run the rest of the test.
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        Key k;
        if (create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Counter", k) != ERROR_SUCCESS ||
            setText(k.h, cat("p", p, "_", i).c_str(), "x") != ERROR_SUCCESS)
          ++bad;
      }
      ::_exit(bad ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key k;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Counter", k), ERROR_SUCCESS);
  // Names run from p0_0 to p3_29, so 4 processes with 30 values each must leave 120.
  EXPECT_EQ(valueNames(k.h).size(), static_cast<size_t>(kProcs * kEach));
}

// ---- users -----------------------------------------------------------------------------------

class RegistryUsers : public Registry {
 protected:
  // Used as user id and group id of the child, and as the name of its folder and hive.
  static constexpr int kNobody = 65534;
  void SetUp() override {
    Registry::SetUp();
    // A skip in SetUp also keeps the test body from running. The chmod below lets nobody pass
    // through the root folder, without which the children could not get to the hives.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(root().c_str(), 0755);
  }
};

TEST_F(RegistryUsers, MachineHiveIsReadableByAllWritableByRootOnly) {
  {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", k), ERROR_SUCCESS);
    ASSERT_EQ(setText(k.h, "guid", "abc"), ERROR_SUCCESS);
  }
  std::string report = inChild(
      [] {
        Checks c;
        Key k;
        c.eq("open KEY_READ", open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", k), ERROR_SUCCESS);
        c.eq("read guid", getText(k.h, "guid") == "abc", 1);
        c.eq("set through read handle", setText(k.h, "guid", "x"), ERROR_ACCESS_DENIED);
        // Predefined keys are not opened with a mask by the caller, so the refusal here comes from
        // who is asking.
        c.eq("set through root", setText(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_ACCESS_DENIED);
        Key w;
        // Asking for write access fails at the open itself, not later at the first write.
        c.eq("open KEY_READ|KEY_WRITE",
             open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", w, KEY_READ | KEY_WRITE),
             ERROR_ACCESS_DENIED);
        Key n;
        c.eq("create new key", create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", n, KEY_READ), ERROR_ACCESS_DENIED);
        Key e;
        // Creating a key that exists, with a mask that only reads, amounts to opening it and needs
        // no right to write.
        c.eq("create existing for reading",
             create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore", e, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
        c.eq("delete key", RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore"), ERROR_ACCESS_DENIED);
        c.eq("delete value", RegDeleteValueA(HKEY_LOCAL_MACHINE, "guid"), ERROR_ACCESS_DENIED);
        Key u;
        // Being shut out of the machine hive must not keep the user from making and writing a hive
        // of their own.
        c.eq("own hive", create(HKEY_CURRENT_USER, "Software\\Mine", u), ERROR_SUCCESS);
        c.eq("own value", setText(u.h, "id", "nobody's"), ERROR_SUCCESS);
        return c.report;
      },
      kNobody);
  EXPECT_EQ(report, "");
  Key k;
  // Read back as root: none of the refused calls changed the value.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", k), ERROR_SUCCESS);
  EXPECT_EQ(getText(k.h, "guid"), "abc");
  Key mine;  // the other user's HKCU is not root's
  EXPECT_EQ(open(HKEY_CURRENT_USER, "Software\\Mine", mine), ERROR_FILE_NOT_FOUND);
}

// Another user's hive, journal or folder where a user's hive belongs: each case is set up by root
// in nobody's place, then nobody's registry calls are refused rather than served from what was
// planted.
TEST_F(RegistryUsers, UserHiveFileOwnedBySomeoneElseIsRefused) {
  struct Case {
    const char* label;
    // Runs as root before the fork. An ASSERT that fails inside leaves this function, not the
    // test, so the child still runs and the failure is recorded beside its result.
    std::function<void(const std::string& dir, const std::string& hive)> plant;
  } cases[] = {
      {"hive file of another user",
       [](const std::string& dir, const std::string& hive) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
         // Root writes the file, so it belongs to root inside a folder that is otherwise as it
         // should be.
         ovltest::writeFile(hive, "");
       }},
      {"folder of another user",
       [](const std::string& dir, const std::string&) { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }},
      {"folder others may enter",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
         // Sets the mode outright, because the one given to mkdir is reduced by the umask.
         ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
       }},
      {"folder is a symlink",
       [](const std::string& dir, const std::string&) {
         // The real folder has the right owner and mode, so the link in its place is the one thing
         // left to refuse.
         std::string real = dir + ".real";
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         ASSERT_EQ(::chown(real.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
       }},
      {"hive is a symlink",
       [](const std::string& dir, const std::string& hive) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::symlink(machineHivePath().c_str(), hive.c_str()), 0);
       }},
      {"journal of another user",
       [](const std::string& dir, const std::string& hive) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
         // No hive is made here: the journal beside its place, owned by root, must be enough for a
         // refusal.
         ovltest::writeFile(hive + "-journal", std::string(512, 'J'));
       }},
  };
  {
    Key k;  // root's hive and the users' folder
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\X", k), ERROR_SUCCESS);
  }
  // With the sticky bit, each user can make a folder here but cannot remove or rename another
  // user's.
  EXPECT_EQ(modeOf(ovl::platform::usersHiveParentDir()), 01777u);
  EXPECT_EQ(modeOf(ovl::platform::userHiveDir()), 0700u);
  // Built by hand, as userHiveDir() here would give root's own folder. For nobody the hive is
  // 65534/65534.hive under the shared folder.
  const std::string dir = cat(ovl::platform::usersHiveParentDir(), "/", kNobody);
  const std::string hive = cat(dir, "/", kNobody, ".hive");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the case before left. In the symlink case this removes the link and not its
    // target, so the real folder is removed separately.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + ".real");
    c.plant(dir, hive);
    std::string report = inChild(
        [] {
          Checks ch;
          Key k;
          // Both writing and reading must be refused. An answer of "not found" to the read would
          // mean the planted place was accepted as an empty hive.
          ch.eq("write", create(HKEY_CURRENT_USER, "Software\\X", k), ERROR_ACCESS_DENIED);
          ch.eq("read", open(HKEY_CURRENT_USER, "Software", k), ERROR_ACCESS_DENIED);
          return ch.report;
        },
        kNobody);
    EXPECT_EQ(report, "");
  }
  // With the planted things gone, nobody's own folder is made and used.
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dir + ".real");
  std::string report = inChild(
      [] {
        Checks ch;
        Key k;
        ch.eq("write", create(HKEY_CURRENT_USER, "Software\\X", k), ERROR_SUCCESS);
        ch.eq("mode", modeOf(ovl::platform::userHiveDir()), 0700);
        return ch.report;
      },
      kNobody);
  EXPECT_EQ(report, "");
}

// The hot-journal and empty-hive attacks on root: nobody plants where root's hive used to be, and
// cannot reach where it is; root's HKCR answers stay its own.
TEST_F(RegistryUsers, NothingNobodyPlantsReachesRootsClassesRoot) {
  const char* kServer = "SOFTWARE\\Classes\\CLSID\\{0AD8B8A1-0000-4000-8000-000000000001}\\LocalServer32";
  {
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, kServer, k), ERROR_SUCCESS);
    ASSERT_EQ(setText(k.h, "", "/usr/lib/ovl/OVLService"), ERROR_SUCCESS);
    Key u;  // root's own hive exists too
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\Mine", u), ERROR_SUCCESS);
  }
  // Worked out before the fork while still root: in the child the same call would give nobody's
  // folder.
  const std::string rootDir = ovl::platform::userHiveDir();
  const std::string users = ovl::platform::usersHiveParentDir();
  std::string report = inChild(
      [&] {
        Checks c;
        // Root's folder: nothing can be made in it, or read from it.
        std::string journal = cat(rootDir, "/0.hive-journal");
        // Must fail, since root's folder is 0700 and the child runs as nobody.
        int fd = ::open(journal.c_str(), O_CREAT | O_WRONLY, 0666);
        c.eq("journal beside root's hive", fd >= 0, 0);
        if (fd >= 0) ::close(fd);
        // The shared folder: an empty hive, a journal and a folder under root's number.
        ovltest::writeFile(cat(users, "/0.hive"), "");
        ovltest::writeFile(cat(users, "/0.hive-journal"), std::string(4096, 'J'));
        // Here success is wanted. The shared folder is open to everyone, and mkdir would fail if
        // root's own folder were kept there under this number.
        c.eq("folder under root's number", ::mkdir(cat(users, "/0").c_str(), 0777), 0);
        return c.report;
      },
      kNobody);
  EXPECT_EQ(report, "");
  Key k;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, "CLSID\\{0AD8B8A1-0000-4000-8000-000000000001}\\LocalServer32", k),
            ERROR_SUCCESS);
  EXPECT_EQ(getText(k.h, ""), "/usr/lib/ovl/OVLService");
  // An exact list, so a key that came from one of the planted files would show as an extra name.
  EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT), std::vector<std::string>{"CLSID"});
  Key mine;
  // Root's own hive still opens with its key, so the planted names did not take its place either.
  EXPECT_EQ(open(HKEY_CURRENT_USER, "Software\\Mine", mine), ERROR_SUCCESS);
}

// Where the hives go without OVL_ROOT: never after $HOME, never under /tmp.
TEST_F(RegistryUsers, WithoutOvlRootTheHomeFolderComesFromThePasswordDatabase) {
  ::unsetenv("OVL_ROOT");
  ::setenv("HOME", "/tmp", 1);
  // Root's hive has a fixed place of its own, unaffected by the HOME set above.
  EXPECT_EQ(ovl::platform::userHivePath(), "/var/lib/ovl/registry/root/0.hive");
  std::string report = inChild(
      [] {
        Checks c;
        // Stands when the password database has no entry or no folder for this user; otherwise the
        // folder found there replaces it.
        std::string want = "/nonexistent/.local/share/ovl/registry/65534.hive";
        const passwd* pw = ::getpwuid(kNobody);
        if (pw && pw->pw_dir) want = cat(pw->pw_dir, "/.local/share/ovl/registry/65534.hive");
        c.eq("nobody's hive from the password database", ovl::platform::userHivePath() == want, 1);
        // rfind with position 0 looks at the start of the text alone, so this asks whether the
        // path begins with /tmp, and 0 means it does not.
        c.eq("not under HOME", ovl::platform::userHivePath().rfind("/tmp", 0) == 0, 0);
        return c.report;
      },
      kNobody);
  ::setenv("OVL_ROOT", root().c_str(), 1);
  // Checked after OVL_ROOT is back, so the variable is restored whatever the child reported.
  EXPECT_EQ(report, "");
}
