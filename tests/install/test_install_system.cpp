// `make install` of this build into a prefix of the case's own, and applications built against what
// was installed reporting to the running service: a C program compiled with pkg-config's flags, a
// CMake project that finds the library with find_package, the Python loopback example. The
// installed systemd units (the service, its COM endpoint's socket unit, the message center) name the
// installed paths and pass systemd-analyze.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "service/OvalithIds.h"
#include "tests/harness/foreign_listener.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"

namespace {

namespace fs = std::filesystem;
using ovltest::bin;
using ovltest::readFile;
using ovltest::run;
using ovltest::waitFor;

std::string joined(const ovltest::RunResult& r) { return r.out + r.err; }

#ifdef OVL_TEST_MAN_PAGES
constexpr bool kManPages = true;
#else
constexpr bool kManPages = false;  // the build makes no manual pages
#endif

// The first path of the program found in the usual folders, or "".
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class InstallSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!fs::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << readFile(serviceLog());
    }
    service_.reset();
    RootTest::TearDown();
  }

  // cmake --install of this build; with destdir the files land below it and name prefix.
  void install(const std::string& prefix, const std::string& destdir = "") {
    std::map<std::string, std::string> env;
    if (!destdir.empty()) env["DESTDIR"] = destdir;
    auto r = run(OVL_CMAKE_COMMAND, {"--install", OVL_BUILD_DIR, "--prefix", prefix}, "", std::chrono::seconds(240),
                 env);
    ASSERT_EQ(r.status, 0) << joined(r);
  }

  // The service of the build registered and running under the dispatcher in this root, its loopback
  // port published and its class object served.
  void startService() {
    auto reg = run(bin("OVLService"), {"-Service"});
    ASSERT_EQ(reg.status, 0) << joined(reg);
    service_ = std::make_unique<ovltest::Process>(bin("OVLService"), std::vector<std::string>{});
    std::string endpoint = root() + "/com/" + ovl::com::formatGuid(CLSID_Ovalith) + ".sock";
    ASSERT_TRUE(waitFor([&] { return port() != 0 && fs::exists(endpoint); }, std::chrono::seconds(30)))
        << readFile(serviceLog());
  }
  static int port() {
    return static_cast<int>(
        ovltest::regDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "port").value_or(0));
  }

  // The C example compiled to root()/report with pkg-config's flags for the library installed at lib.
  void buildCClient(const std::string& lib) {
    std::string pkgconfig = findProgram("pkg-config");
    ASSERT_FALSE(pkgconfig.empty()) << "pkg-config is missing";
    std::map<std::string, std::string> env{{"PKG_CONFIG_PATH", lib + "/pkgconfig"}, {"PKG_CONFIG_LIBDIR", ""}};
    auto flags = run(pkgconfig, {"--cflags", "--libs", "ovlclient"}, "", std::chrono::seconds(30), env);
    ASSERT_EQ(flags.status, 0) << joined(flags);
    // Only the installed prefix: nothing of the source tree or the build.
    EXPECT_EQ(flags.out.find(OVL_SOURCE_DIR), std::string::npos) << flags.out;
    EXPECT_NE(flags.out.find("-lovlclient"), std::string::npos) << flags.out;
    std::vector<std::string> args{OVL_SOURCE_DIR "/tests/install/c_client/report.c", "-o", root() + "/report",
                                  "-Werror", "-Wall"};
    std::istringstream words(flags.out);
    for (std::string w; words >> w;) args.push_back(w);
    if (*OVL_SANITIZE_FLAG) args.push_back(OVL_SANITIZE_FLAG);
    auto cc = run(OVL_C_COMPILER, args, "", std::chrono::seconds(120));
    ASSERT_EQ(cc.status, 0) << joined(cc);
  }

  std::vector<ovltest::SqliteReader::Row> rows(const std::string& sql, const std::string& param) {
    return ovltest::SqliteReader(traceDb()).rows(sql, param);
  }
  // The app id the service gave name and version, once the registration is stored.
  std::string appIdOf(const std::string& name, const std::string& version) {
    std::string id;
    waitFor(
        [&] {
          auto r = ovltest::SqliteReader(traceDb()).rows("select appId from AppInfoTbl where name = ?1 and version = ?2",
                                                         name, version);
          if (r.size() == 1) id = r[0][0];
          return !id.empty();
        },
        std::chrono::seconds(30));
    return id;
  }
  // Waits for the start event of name and the action rows (key, count, data) in the app's table.
  void expectStored(const std::string& name, const std::string& version, const std::string& action,
                    const std::string& data, const std::vector<std::vector<std::string>>& actions) {
    std::string id = appIdOf(name, version);
    ASSERT_FALSE(id.empty()) << name << " is not in AppInfoTbl\n" << readFile(serviceLog());
    std::vector<ovltest::SqliteReader::Row> events, got;
    waitFor([&] {
      events = rows("select type, name, version from EventTbl where name = ?1", name);
      std::string table = "\"" + id + "\"";
      got = ovltest::SqliteReader(traceDb()).rows("select key, count, data from " + table + " where key = ?1 order by id",
                                                  action);
      return !events.empty() && got.size() >= actions.size();
    }, std::chrono::seconds(30));
    ASSERT_EQ(events.size(), 1u) << readFile(serviceLog());
    EXPECT_EQ(events[0], (ovltest::SqliteReader::Row{"3", name, version}));
    ASSERT_EQ(got.size(), actions.size()) << readFile(serviceLog());
    for (size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(got[i], actions[i]) << "action row " << i;
  }

  std::unique_ptr<ovltest::Process> service_;
};

// The section names of an ELF file, from readelf.
std::string sections(const std::string& path) {
  auto r = run(findProgram("readelf"), {"-S", "-W", path});
  return r.status == 0 ? r.out : "";
}

}  // namespace

TEST_F(InstallSystem, CProgramBuiltWithPkgConfigAgainstTheInstalledLibraryReports) {
  // Installed with DESTDIR: the files sit below it, the .pc file still finds them.
  std::string dest = root() + "/dest", prefix = "/opt/ovl-test";
  ASSERT_NO_FATAL_FAILURE(install(prefix, dest));
  std::string lib = dest + prefix + "/lib";
  ASSERT_TRUE(fs::exists(dest + prefix + "/include/ovl/trace_client_c.h"));
  ASSERT_TRUE(fs::exists(dest + prefix + "/include/ovl/trace_client.h"));

  ASSERT_NO_FATAL_FAILURE(buildCClient(lib));

  ASSERT_NO_FATAL_FAILURE(startService());
  auto rep = run(root() + "/report", {"CProbe", "2.5", "open", "file é.txt"}, "", std::chrono::seconds(60),
                 {{"LD_LIBRARY_PATH", lib}});
  ASSERT_EQ(rep.status, 0) << joined(rep);
  // No statistics server has answered this service: whether it collects CProbe is not known yet.
  EXPECT_TRUE(std::regex_match(rep.out, std::regex("handle [0-9]+\ncollection Unknown\n"))) << rep.out;
  // logAppAction's row, then logAppActionCount's.
  expectStored("CProbe", "2.5", "open", "file é.txt", {{"open", "1", "file é.txt"}, {"open", "5", ""}});
}

// The installed service as its unit runs it (umask 077, registered by its ExecStartPre), and an
// application of an unprivileged user built against the installed library.
TEST_F(InstallSystem, AnUnprivilegedUsersProgramReportsToTheInstalledServiceUnderTheUnitsUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's state is root's";
  const std::string prefix = root() + "/prefix";
  ASSERT_NO_FATAL_FAILURE(install(prefix));
  ASSERT_NO_FATAL_FAILURE(buildCClient(prefix + "/lib"));
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // as the state folder and the prefix are
  const std::string exe = prefix + "/lib/ovl/OVLService";
  auto reg = run("/bin/sh", {"-c", "umask 077 && exec \"$0\" /Service", exe});
  ASSERT_EQ(reg.status, 0) << joined(reg);
  service_ = std::make_unique<ovltest::Process>("/bin/sh", std::vector<std::string>{"-c", "umask 077 && exec \"$0\"", exe});
  const std::string endpoint = root() + "/com/" + ovl::com::formatGuid(CLSID_Ovalith) + ".sock";
  ASSERT_TRUE(waitFor([&] { return port() != 0 && fs::exists(endpoint); }, std::chrono::seconds(30)))
      << readFile(serviceLog());
  auto rep = run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env",
                                      "LD_LIBRARY_PATH=" + prefix + "/lib", root() + "/report", "Unprivileged", "1.0",
                                      "open", "as nobody"},
                 "", std::chrono::seconds(60));
  ASSERT_EQ(rep.status, 0) << joined(rep);
  expectStored("Unprivileged", "1.0", "open", "as nobody", {{"open", "1", "as nobody"}, {"open", "5", ""}});
}

TEST_F(InstallSystem, CMakeProjectFindsTheInstalledPackageAndReports) {
  std::string prefix = root() + "/prefix";
  ASSERT_NO_FATAL_FAILURE(install(prefix));
  std::string build = root() + "/app-build";
  auto conf = run(OVL_CMAKE_COMMAND,
                  {"-S", OVL_SOURCE_DIR "/tests/install/cmake_client", "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                   "-DCMAKE_CXX_COMPILER=" OVL_CXX_COMPILER, "-DCMAKE_CXX_FLAGS=" OVL_SANITIZE_FLAG},
                  "", std::chrono::seconds(120));
  ASSERT_EQ(conf.status, 0) << joined(conf);
  auto b = run(OVL_CMAKE_COMMAND, {"--build", build}, "", std::chrono::seconds(180));
  ASSERT_EQ(b.status, 0) << joined(b);

  ASSERT_NO_FATAL_FAILURE(startService());
  // Linked by its imported target, the program finds the library in the prefix by itself.
  auto rep = run(build + "/report_cpp", {"CppProbe", "1.0", "save", "doc"}, "", std::chrono::seconds(60));
  ASSERT_EQ(rep.status, 0) << joined(rep);
  EXPECT_TRUE(std::regex_match(rep.out, std::regex("handle [0-9]+ filter '' 0\n"))) << rep.out;
  expectStored("CppProbe", "1.0", "save", "doc", {{"save", "1", "doc"}});
}

TEST_F(InstallSystem, PythonLoopbackExampleReportsAndItsRowsAreStored) {
  std::string python = findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  ASSERT_NO_FATAL_FAILURE(startService());
  // Without a port argument the example asks ovlctl for the published one.
  std::string path = ovltest::binDir() + ":/usr/bin:/bin";
  auto r = run(python, {OVL_SOURCE_DIR "/docs/examples/loopback_report.py", "PyProbe", "0.9", "click", "button ok"},
               "", std::chrono::seconds(60), {{"PATH", path}});
  ASSERT_EQ(r.status, 0) << joined(r);
  std::string id = appIdOf("PyProbe", "0.9");
  ASSERT_FALSE(id.empty()) << readFile(serviceLog());
  EXPECT_EQ(r.out, id + "\n");
  expectStored("PyProbe", "0.9", "click", "button ok", {{"click", "1", "button ok"}, {"click", "5", ""}});
}

// The example needs nothing of this system but the service: it finds the port without ovlctl, also
// where the ovlctl on PATH cannot be run.
TEST_F(InstallSystem, PythonLoopbackExampleStandsAloneWithoutARunnableOvlctl) {
  std::string python = findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string unrunnable = root() + "/unrunnable";
  fs::create_directories(unrunnable);
  fs::copy_file(bin("ovlctl"), unrunnable + "/ovlctl");
  ::chmod((unrunnable + "/ovlctl").c_str(), 0644);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"PyAlone", "/usr/bin:/bin"}, {"PyNoRunBit", unrunnable + ":/usr/bin:/bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(python, {OVL_SOURCE_DIR "/docs/examples/loopback_report.py", c.name, "1.0", "click", "ok"}, "",
                 std::chrono::seconds(60), {{"PATH", c.path}});
    ASSERT_EQ(r.status, 0) << joined(r);
    EXPECT_EQ(r.err, "");
    const std::string id = appIdOf(c.name, "1.0");
    EXPECT_EQ(r.out, id + "\n");
    expectStored(c.name, "1.0", "click", "ok", {{"click", "1", "ok"}, {"click", "5", ""}});
  }
}

// Without a service of root's it says so in one line (exit 1), without a traceback, and sends
// nothing to another user's listener on the published port.
TEST_F(InstallSystem, PythonLoopbackExampleSaysWhyItCannotReport) {
  std::string python = findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is missing";
  auto report = [&] {
    return run(python, {OVL_SOURCE_DIR "/docs/examples/loopback_report.py", "PyNone", "1.0", "click", "ok"}, "",
               std::chrono::seconds(60), {{"PATH", "/usr/bin:/bin"}});
  };
  auto r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "loopback_report.py: no service: there is no machine registry at " + root() +
                       "/registry/HKLM.hive (is OVL_ROOT right?)\n");

  // Registered, never run: the service's key is not there yet.
  ASSERT_EQ(run(bin("OVLService"), {"-Service"}).status, 0);
  r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loopback_report.py: no service: the service has never run here\n");
  // Run and stopped: it took its port value away.
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(service_->stop(), 0) << readFile(serviceLog());
  service_.reset();
  r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loopback_report.py: no service: none publishes its port (the service is not running)\n");

  // A stale port value, and nobody listening there.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const int stale = ovltest::freePort();
  ovltest::ForeignListener foreign(root() + "/nobody", stale, "");
  ASSERT_TRUE(foreign.listening()) << foreign.err();
  ASSERT_EQ(run(bin("ovlctl"), {"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port", "REG_DWORD",
                                std::to_string(stale)})
                .status,
            0);
  r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loopback_report.py: the listener on 127.0.0.1:" + std::to_string(stale) +
                       " is not the service (owned by uid 65534, not root); nothing sent\n");
  EXPECT_EQ(foreign.bytesReceived(), 0u);
  foreign.stop();
  r = report();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loopback_report.py: no service listens on 127.0.0.1:" + std::to_string(stale) + "\n");
}

TEST_F(InstallSystem, ProgramsAreInstalledWithoutDebugSectionsWhichAreSplitOff) {
  std::string prefix = root() + "/prefix";
  ASSERT_NO_FATAL_FAILURE(install(prefix));
  if (findProgram("readelf").empty()) GTEST_SKIP() << "readelf is missing";
  for (std::string f : {"lib/ovl/OVLService", "lib/ovl/ovl-msgcenter", "lib/ovl/libhwid.so", "bin/ovlctl",
                        "lib/libovlclient.so.3"}) {
    std::string path = prefix + "/" + f;
    std::string real = fs::canonical(path).string();
    std::string s = sections(path);
    ASSERT_FALSE(s.empty()) << f;
    EXPECT_EQ(s.find(".debug_info"), std::string::npos) << f;
    EXPECT_NE(s.find(".gnu_debuglink"), std::string::npos) << f;
    std::string debug = fs::path(real).parent_path().string() + "/.debug/" + fs::path(real).filename().string() + ".debug";
    EXPECT_NE(sections(debug).find(".debug_info"), std::string::npos) << debug;
  }
  // The installed service still carries its version stamp.
  auto v = run(prefix + "/bin/ovlctl", {"version", prefix + "/lib/ovl/OVLService"});
  EXPECT_EQ(v.out, "3.0.0.1\n") << joined(v);
}

TEST_F(InstallSystem, UnitsNameTheInstalledPathsAndPassSystemdAnalyze) {
  struct Case {
    const char* what;
    std::string prefix, destdir;
  };
  // Confined alike: each unit holds every one of these lines.
  const std::vector<std::string> confinement = {
      "RuntimeDirectory=ovl", "RuntimeDirectoryPreserve=yes", "StateDirectory=ovl", "ProtectSystem=strict",
      "ProtectHome=yes", "PrivateTmp=yes", "NoNewPrivileges=yes", "CapabilityBoundingSet=",
      "SystemCallFilter=@system-service"};
  // Under a prefix given at install time, and below a DESTDIR (which the units must not name).
  std::vector<Case> cases{{"prefix", root() + "/opt/ovl", ""}, {"destdir", "/opt/ovl-staged", root() + "/stage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(install(c.prefix, c.destdir));
    const std::string units = c.destdir + c.prefix + "/lib/systemd/system/";
    const std::string service = readFile(units + "ovlservice.service");
    const std::string center = readFile(units + "ovl-msgcenter.service");
    const std::string socket = readFile(units + "ovlservice.socket");
    ASSERT_FALSE(service.empty()) << units;
    ASSERT_FALSE(center.empty()) << units;
    ASSERT_FALSE(socket.empty()) << units;
    const std::string exe = c.prefix + "/lib/ovl/OVLService", mc = c.prefix + "/lib/ovl/ovl-msgcenter";
    struct Line {
      const std::string& unit;
      std::string line;
    };
    const std::vector<Line> lines = {
        {service, "ExecStartPre=" + exe + " /Service"},
        {service, "ExecStart=" + exe},
        {service, "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
        // The message center is up, holding its port, before the service's client looks for it.
        {service, "Wants=ovl-msgcenter.service"},
        {service, "After=network.target ovl-msgcenter.service"},
        {center, "Before=ovlservice.service"},
        {center, "Type=notify"},
        {center, "ExecStartPre=" + mc + " -RegServer"},
        {center, "ExecStart=" + mc},
        {center, "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK"},
        // The socket unit holds the class's endpoint where the service would bind it, for every
        // user, and is enabled with the service.
        {socket, "ListenStream=/run/ovl/com/" + ovl::com::formatGuid(CLSID_Ovalith) + ".sock"},
        {socket, "SocketMode=0666"},
        {socket, "DirectoryMode=0755"},
        {socket, "Service=ovlservice.service"},
        {service, "Also=ovlservice.socket"},
    };
    for (const auto& l : lines) EXPECT_NE(l.unit.find("\n" + l.line + "\n"), std::string::npos) << l.line;
    for (const auto& line : confinement) {
      EXPECT_NE(service.find("\n" + line + "\n"), std::string::npos) << "ovlservice: " << line;
      EXPECT_NE(center.find("\n" + line + "\n"), std::string::npos) << "ovl-msgcenter: " << line;
    }
    EXPECT_EQ(center.find("--faults"), std::string::npos) << "no fault calls on an installed machine";
    // The units point at the manual pages and the README installed with them.
    EXPECT_NE(service.find("\nDocumentation=man:OVLService(8) man:ovlctl(1) file:" + c.prefix +
                           "/share/doc/ovlservice/README.md\n"),
              std::string::npos)
        << service;
    EXPECT_NE(center.find("\nDocumentation=man:ovl-msgcenter(8) file:" + c.prefix + "/share/doc/ovlservice/README.md\n"),
              std::string::npos)
        << center;
    const std::string share = c.destdir + c.prefix + "/share/";
    std::vector<std::string> files = {"doc/ovlservice/README.md", "doc/ovlservice/protocol.md"};
    if (kManPages) files.insert(files.end(), {"man/man8/OVLService.8", "man/man8/ovl-msgcenter.8", "man/man1/ovlctl.1"});
    for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(share + file)) << share + file;
    EXPECT_FALSE(fs::exists(share + "man/man1/ovl-statsd.1")) << "ovl-statsd is not installed, nor its page";
    if (!c.destdir.empty()) {
      EXPECT_EQ(service.find(c.destdir), std::string::npos) << service;
      EXPECT_EQ(center.find(c.destdir), std::string::npos) << center;
    }
  }

  std::string analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is missing (scripts/install-deps.sh installs systemd)";
  // verify checks the executables exist, so only the units under a real prefix are verified.
  for (const char* name : {"ovlservice.service", "ovl-msgcenter.service", "ovlservice.socket"}) {
    SCOPED_TRACE(name);
    std::string unitPath = cases[0].prefix + "/lib/systemd/system/" + name;
    // verify opens every manual page that Documentation= names: those installed under the prefix
    // (a sanitizer build makes none).
    std::vector<std::string> args = {"verify", unitPath};
    if (!kManPages) args.insert(args.begin() + 1, "--man=no");
    auto verify = run(analyze, args, "", std::chrono::seconds(120), {{"MANPATH", cases[0].prefix + "/share/man"}});
    EXPECT_EQ(verify.status, 0) << joined(verify);
    EXPECT_EQ(joined(verify).find(name), std::string::npos) << joined(verify);
    if (std::string(name).ends_with(".socket")) continue;  // the exposure is rated for services

    auto security = run(analyze, {"security", "--offline=true", "--no-pager", unitPath}, "", std::chrono::seconds(120));
    std::smatch m;
    std::string out = joined(security);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Overall exposure level for " + std::string(name) + ": ([0-9.]+) ")))
        << out;
    // "OK" is systemd's rating for exposures up to 3.9; both units are well inside it.
    EXPECT_LT(std::stod(m[1].str()), 3.0) << out;
  }
}
