#include <sys/stat.h>

#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "tests/harness/ovltest.h"

using namespace ovl::platform;

class KnownFolders : public ovltest::RootTest {};

TEST_F(KnownFolders, MachineLocationsFollowOvlRoot) {
  EXPECT_EQ(commonAppDataDir(), root() + "/ProgramData");
  // rfind from position 0 matches only a prefix.
  EXPECT_EQ(machineHivePath().rfind(root(), 0), 0u);
  EXPECT_EQ(comEndpointDir(), root() + "/com");
}

TEST_F(KnownFolders, MakeDirsCreatesEveryLevel) {
  std::string deep = root() + "/a/b/c";
  EXPECT_TRUE(makeDirs(deep));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(isWritable(deep));
}

// A service manager may run the program with umask 077: the folders it makes get the mode asked for
// all the same, and a folder that was there keeps its own.
TEST_F(KnownFolders, MadeFoldersHaveTheirModeWhateverTheUmask) {
  ASSERT_EQ(::mkdir((root() + "/kept").c_str(), 0700), 0);
  const mode_t before = ::umask(077);
  const bool made = makeDirs(root() + "/kept/a/b", 0755);
  const bool one = makeDir(root() + "/one");
  ::umask(before);
  ASSERT_TRUE(made);
  ASSERT_TRUE(one);
  auto mode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(root() + "/kept"), 0700u);
  EXPECT_EQ(mode(root() + "/kept/a"), 0755u);
  EXPECT_EQ(mode(root() + "/kept/a/b"), 0755u);
  EXPECT_EQ(mode(root() + "/one"), 0755u);
}

TEST(Utf, RoundTripsBmpAndSupplementaryCharacters) {
  std::string s = "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // A é 中 😀
  std::u16string w = utf8ToUtf16(s);
  // Three single units and a surrogate pair.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[2], u'\u4e2d');
  EXPECT_EQ(utf16ToUtf8(w), s);
}
