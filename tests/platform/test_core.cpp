/*
 * Checks that machine-wide folders lie under the test root, that nested folders are created in one
 * call, and that text survives the trip to UTF-16 and back.
 */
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

TEST(Utf, RoundTripsBmpAndSupplementaryCharacters) {
  std::string s = "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // A é 中 😀
  std::u16string w = utf8ToUtf16(s);
  // Three single units and a surrogate pair.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[2], u'\u4e2d');
  EXPECT_EQ(utf16ToUtf8(w), s);
}
