/*
 * Runs the built ovlctl with its version command as a child process and checks exit status,
 * standard output and error text. Status 0 goes with a printed version, 1 with a path that yields
 * none, and 2 with a missing file argument.
 */
#include <sys/stat.h>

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
      {"folder", ovltest::binDir(), 1, "", "is not a regular file"},
      {"device", "/dev/zero", 1, "", "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovltest::RunResult r = ovltest::run(ovltest::bin("ovlctl"), {"version", c.file});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty message is found at position 0 of any text, so the stamped case puts no demand on
    // stderr.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A FIFO nobody writes to is refused at once rather than waited on.
  char dir[] = "/tmp/ovl-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so this run is given 20
  // seconds.
  ovltest::RunResult f = ovltest::run(ovltest::bin("ovlctl"), {"version", fifo}, "", std::chrono::seconds(20));
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("is not a regular file"), std::string::npos) << f.err;
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  ovltest::RunResult usage = ovltest::run(ovltest::bin("ovlctl"), {"version"});
  EXPECT_EQ(usage.status, 2);
}
