// Every program of the build answers as a Linux program does: --help (and -h; OVLService also /?)
// prints its usage with every option, --version its version, each with status 0 and without starting
// anything: no socket bound or connected, no file written (watched with strace), nothing made in the
// case's root. The README names every option too, and the manual pages made from the help hold them.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/ovltest.h"

namespace {

using ovltest::RunResult;

struct Program {
  const char* name;
  std::vector<const char*> helpFlags;
  // What the usage must list; the README names each of them too.
  std::vector<const char*> options;
  const char* manPage;  // NAME.SECTION
  // What the README must name, when it is not the options themselves.
  std::vector<const char*> readme = {};
};

const std::vector<Program> kPrograms = {
    {"OVLService",
     {"--help", "-h", "/?"},
     {"RegServer", "UnregServer", "RegServerPerUser", "UnregServerPerUser", "Service", "--version", "OVL_ROOT"},
     "OVLService.8"},
    {"ovl-msgcenter",
     {"--help", "-h"},
     {"-RegServer", "-UnregServer", "-Embedding", "--lifetime SECONDS", "--faults", "--admin-group GROUP",
      "--max-connections N", "--connections-per-user N", "--root-reserve N", "--idle-timeout SECONDS",
      "--record-limit MIB", "--version"},
     "ovl-msgcenter.8"},
    {"ovl-statsd",
     {"--help", "-h"},
     {"--listen HOST:PORT", "--port-file FILE", "--page HOST:PORT", "--page-port-file FILE", "--config FILE",
      "--db FILE", "--admin", "--token-file FILE", "--public-page", "--max-body BYTES", "--keep-rows N",
      "--keep-bytes BYTES", "--max-connections N", "--max-connections-per-peer N", "--root-reserve N",
      "--idle-seconds N", "--exit-with-parent", "--version"},
     "ovl-statsd.1"},
    {"ovl-loadgen",
     {"--help", "-h"},
     {"--url URL[,URL...]", "--machines N", "--messages M", "--seconds S", "--rate R", "--version"},
     "ovl-loadgen.1"},
    {"ovlctl",
     {"--help", "-h"},
     {"status [--json]", "port", "reg query|set|delete", "cipher encrypt|decrypt [--key KEY]", "version [--] FILE",
      "trace [--dispatch]", "send [--port N]", "service query|start|stop NAME [--timeout SECONDS]",
      "statsd messages [--port N] [--after ID] [--token-file FILE]", "msgcenter COMMAND", "--version"},
     "ovlctl.1",
     {"ovlctl status [--json]", "ovlctl port", "ovlctl reg query", "ovlctl cipher encrypt|decrypt [--key KEY]",
      "ovlctl trace [--dispatch]", "ovlctl send [--port N]", "ovlctl service query|start|stop NAME [--timeout SECONDS]",
      "ovlctl statsd messages [--port N] [--after ID] [--token-file FILE]", "ovlctl msgcenter push",
      "ovlctl --help | -h | --version"}},
};

// What a program asked for its usage or version may not do: bind, listen, connect, or open, make,
// rename or remove any file for writing.
std::vector<std::string> forbiddenCalls(const std::string& trace) {
  std::vector<std::string> bad;
  std::size_t at = 0;
  while (at < trace.size()) {
    std::size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(at, end - at);
    at = end + 1;
    const bool opens = line.find("openat(") != std::string::npos || line.find("creat(") != std::string::npos;
    const bool writes = line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
                        line.find("O_CREAT") != std::string::npos;
    if ((opens && writes) || (!opens && !line.empty())) bad.push_back(line);
  }
  return bad;
}

class ProgramsCli : public ovltest::RootTest {};

}  // namespace

TEST_F(ProgramsCli, EveryProgramAnswersHelpAndVersionWithStatus0AndStartsNothing) {
  const std::string strace = "/usr/bin/strace";
  const bool traced = ::access(strace.c_str(), X_OK) == 0;
  for (const Program& p : kPrograms) {
    std::vector<std::string> flags(p.helpFlags.begin(), p.helpFlags.end());
    flags.push_back("--version");
    for (const std::string& flag : flags) {
      SCOPED_TRACE(std::string(p.name) + " " + flag);
      const auto before = ovltest::treeOf(root());
      const std::string tracePath = root() + "/../" + std::filesystem::path(root()).filename().string() + ".strace";
      // Every call that could take a port or write a file, of the program and of any child.
      // LeakSanitizer cannot run under a tracer: in the AddressSanitizer build it would end the program.
      RunResult r = traced ? ovltest::run(strace, {"-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", tracePath, "-e",
                                                   "trace=bind,listen,connect,openat,creat,mkdir,mkdirat,unlink,"
                                                   "unlinkat,rename,renameat,renameat2",
                                                   ovltest::bin(p.name), flag},
                                          "", std::chrono::seconds(20))
                           : ovltest::run(ovltest::bin(p.name), {flag}, "", std::chrono::seconds(20));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (flag == "--version") {
        EXPECT_EQ(r.out, std::string(p.name) + " " + OVL_TEST_FILE_VERSION + "\n");
      } else {
        EXPECT_EQ(r.out.rfind("Usage: " + std::string(p.name) + " ", 0), 0u) << r.out;
        for (const char* option : p.options)
          EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from\n" << r.out;
      }
      EXPECT_EQ(ovltest::treeOf(root()), before) << "it wrote into the root";
      if (traced) {
        const std::string trace = ovltest::readFile(tracePath);
        std::filesystem::remove(tracePath);
        for (const std::string& call : forbiddenCalls(trace)) ADD_FAILURE() << "it made the call " << call;
      }
    }
  }
  if (!traced) GTEST_SKIP() << "strace is missing (scripts/install-deps.sh installs it): calls not watched";
}

TEST_F(ProgramsCli, TheReadmeNamesEveryOption) {
  const std::string readme = ovltest::readFile(std::string(OVL_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  for (const Program& p : kPrograms)
    for (const char* option : p.readme.empty() ? p.options : p.readme)
      EXPECT_NE(readme.find(option), std::string::npos) << p.name << ": " << option << " is not in README.md";
}

TEST_F(ProgramsCli, ManualPagesAreMadeFromTheHelp) {
#ifndef OVL_TEST_MAN_DIR
  GTEST_SKIP() << "this build makes no manual pages";
#else
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.manPage);
    const std::string page = ovltest::readFile(std::string(OVL_TEST_MAN_DIR) + "/" + p.manPage);
    ASSERT_FALSE(page.empty()) << "no manual page";
    const std::string name = p.manPage;
    std::string upper = name.substr(0, name.find('.'));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string title = ".TH " + upper;
    EXPECT_NE(page.find(title), std::string::npos) << page.substr(0, 400);
    // roff writes a minus sign as \-.
    for (const char* option : p.options) {
      std::string roff;
      for (const char* c = option; *c; ++c) roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
      const std::string firstWord = roff.substr(0, roff.find(' '));
      EXPECT_NE(page.find(firstWord), std::string::npos) << option;
    }
    EXPECT_NE(page.find(OVL_TEST_FILE_VERSION), std::string::npos) << "the version is in the page's footer";
  }
#endif
}
