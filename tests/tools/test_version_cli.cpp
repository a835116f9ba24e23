#include <string>
#include <vector>

#include "tests/harness/ovltest.h"

TEST(VersionCli, PrintsTheVersionOrSaysThereIsNone) {
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::string out;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"stamped program", ovltest::bin("ovlctl"), 0, std::string(OVL_TEST_FILE_VERSION) + "\n", ""},
      {"unstamped program", ovltest::bin("ovltest_nostamp"), 1, "", "has no version information"},
      {"missing file", ovltest::bin("no-such-program"), 1, "", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovltest::RunResult r = ovltest::run(ovltest::bin("ovlctl"), {"version", c.file});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  ovltest::RunResult usage = ovltest::run(ovltest::bin("ovlctl"), {"version"});
  EXPECT_EQ(usage.status, 2);
}
