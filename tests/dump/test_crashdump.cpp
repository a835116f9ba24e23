// The crash dump: the path rules, the callback's choices, the writer's file read back, and real
// processes that crash with the service's filter installed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "platform/core/utf.h"
#include "platform/dump/fileapi.h"
#include "service/CrashDump.h"
#include "tests/dump/minidump_reader.h"
#include "tests/harness/faulty_disk.h"
#include "tests/harness/ovltest.h"

namespace fs = std::filesystem;
using ovl::platform::utf16ToUtf8;
using ovl::platform::utf8ToUtf16;

namespace {

// Checks crash dumps at three levels: the pure functions that choose the file name and filter
// modules, the writer called directly in this process, and separate programs that are made to
// crash. The last two read the file back through dumpread::Reader and compare its threads, modules
// and exception with what is known about the process. Crashing programs run as copies in folders
// under the case's root, because the dump appears beside the executable. The version text returned
// here must equal the stamp in the test binaries, since expected dump names are built from it.
std::string versionOfBuild() { return "3.0.0.1"; }

// A parse failure is recorded with EXPECT and an empty Dump returned, because ASSERT cannot be
// used in a function that returns a value. Callers therefore go on, and their own checks run
// against default fields.
dumpread::Dump parseFile(const std::string& path) {
  std::string data = ovltest::readFile(path);
  dumpread::Reader r(data);
  auto d = r.parse();
  EXPECT_TRUE(d) << path << ": " << r.error();
  return d.value_or(dumpread::Dump{});
}

// A copy of a program in a folder of its own under the case's root.
std::string copyProgram(const std::string& program, const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  std::string to = folder + "/" + name;
  fs::copy_file(ovltest::bin(program), to, fs::copy_options::overwrite_existing);
  return to;
}

}  // namespace

// Only a "." in the last path component, and not at its start, begins an extension: "a.b.c" loses
// ".c", while "tools.d" and ".hidden" stay whole. An empty version drops the "-" as well, and an
// empty module path falls back to a fixed name.
TEST(CrashDumpPath, IsTheExecutablesPathWithItsVersionInsteadOfItsExtension) {
  struct Case {
    const char* module;
    const char* version;
    const char* want;
  } cases[] = {
      {"/opt/ovl/OVLService", "1.2.3.4", "/opt/ovl/OVLService-1.2.3.4.dmp"},
      {"/opt/tools.d/OVLService", "3.0.0.1", "/opt/tools.d/OVLService-3.0.0.1.dmp"},
      {"/opt/ovl/OVLService.exe", "1.2.3.4", "/opt/ovl/OVLService-1.2.3.4.dmp"},
      {"/opt/ovl/a.b.c", "1.0.0.0", "/opt/ovl/a.b-1.0.0.0.dmp"},
      {"/opt/ovl/OVLService", "", "/opt/ovl/OVLService.dmp"},
      {"/opt/tools.d/OVLService.bin", "", "/opt/tools.d/OVLService.dmp"},
      {"/opt/ovl/.hidden", "2.0.0.0", "/opt/ovl/.hidden-2.0.0.0.dmp"},
      {"", "1.2.3.4", "crack.dmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16ToUtf8(CrashDump::dumpPathFor(utf8ToUtf16(c.module), utf8ToUtf16(c.version))), c.want)
        << c.module;
}

// A file without a stamp and a file that does not exist both give empty text, which dumpPathFor
// turns into a name without a version.
TEST(CrashDumpPath, TheVersionComesFromTheFilesStamp) {
  EXPECT_EQ(utf16ToUtf8(CrashDump::fileVersionText(utf8ToUtf16(ovltest::bin("dump_crasher")))), versionOfBuild());
  EXPECT_EQ(CrashDump::fileVersionText(utf8ToUtf16(ovltest::bin("dump_crasher_nostamp"))), u"");
  EXPECT_EQ(CrashDump::fileVersionText(u"/no/such/file"), u"");
}

TEST(CrashDumpCallback, KeepsDataSectionsOfNtdllOnlyAndAnswersTheFirstFourTypes) {
  struct Case {
    const char16_t* path;
    bool keepsData;
  } modules[] = {
      {u"/usr/lib/libc.so.6", false},
      {u"C:\\Windows\\System32\\NTDLL.DLL", true},
      {u"/opt/ntdll", true},
      {u"/opt/ntdll2.so", false},
      // Only the last "." starts the extension.
      {u"C:\\Windows\\ntdll.old.dll", false},
      {u"/opt/ntdll.x.so", false},
  };
  for (const auto& m : modules) {
    // FullPath takes a pointer to writable characters, so the literal is copied into a string that
    // lives through the call.
    std::u16string path = m.path;
    MINIDUMP_CALLBACK_INPUT in{};
    MINIDUMP_CALLBACK_OUTPUT out{};
    in.CallbackType = ModuleCallback;
    in.Module.FullPath = path.data();
    // Both bits start set, so the checks show that the callback clears the data bit alone and
    // leaves the module itself in the dump.
    out.ModuleWriteFlags = ModuleWriteModule | ModuleWriteDataSeg;
    EXPECT_TRUE(CrashDump::dumpCallback(nullptr, &in, &out));
    EXPECT_EQ((out.ModuleWriteFlags & ModuleWriteDataSeg) != 0, m.keepsData) << utf16ToUtf8(path);
    EXPECT_TRUE(out.ModuleWriteFlags & ModuleWriteModule);
  }
  for (ULONG type = 1; type <= 8; ++type) {
    MINIDUMP_CALLBACK_INPUT in{};
    MINIDUMP_CALLBACK_OUTPUT out{};
    in.CallbackType = type;
    EXPECT_EQ(CrashDump::dumpCallback(nullptr, &in, &out), type <= 4 ? TRUE : FALSE) << type;
  }
  MINIDUMP_CALLBACK_OUTPUT out{};
  EXPECT_FALSE(CrashDump::dumpCallback(nullptr, nullptr, &out));
}

class CrashDumpFile : public ovltest::RootTest {};

TEST_F(CrashDumpFile, TheWriterWithoutAnExceptionDescribesThisThreadAndItsModules) {
  std::string path = root() + "/self.dmp";
  // The volatile stores must be carried out, so the text is really in this frame when the writer
  // copies the stack. The loop copies the terminating NUL too.
  volatile char mark[32];
  const char text[] = "SELF-MARK-51c2";
  for (size_t i = 0; i < sizeof text; ++i) mark[i] = text[i];
  // With no exception information the writer describes the calling thread and leaves out the
  // exception stream.
  writeCrashDump(nullptr, utf8ToUtf16(path).c_str());
  (void)mark[0];

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto d = parseFile(path);
  EXPECT_FALSE(d.hasException);
  for (uint32_t type : {3u, 4u, 5u, 7u}) EXPECT_TRUE(d.streams.count(type)) << type;
  EXPECT_EQ(d.arch, 9);
  EXPECT_NE(d.csd.find("Linux"), std::string::npos) << d.csd;
  ASSERT_EQ(d.threads.size(), 1u);
  EXPECT_NE(d.threads[0].stack.find("SELF-MARK-51c2"), std::string::npos);
  bool self = false;
  // Module names are full paths, so the /proc link is resolved to the real file before comparing.
  for (const auto& m : d.modules) self = self || m.name == fs::canonical("/proc/self/exe").string();
  EXPECT_TRUE(self);
  // The memory list holds one range, and it begins at the same address as the thread's stack copy.
  ASSERT_EQ(d.memory.size(), 1u);
  EXPECT_EQ(d.memory[0].first, d.threads[0].stackStart);
}

// The victim's text and its 0644 mode are both checked afterwards: a writer that followed the link
// would change the first, and one that set the dump's 0600 through it would change the second.
TEST_F(CrashDumpFile, ASymlinkAtTheDumpsNameIsReplacedNotWrittenThrough) {
  const std::string victim = root() + "/owned-by-root";
  ovltest::writeFile(victim, "keep me");
  ::chmod(victim.c_str(), 0644);
  const std::string dump = root() + "/x.dmp";
  fs::create_symlink(victim, dump);
  writeCrashDump(nullptr, utf8ToUtf16(dump).c_str());
  EXPECT_EQ(ovltest::readFile(victim), "keep me");
  struct stat st{};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(fs::is_symlink(dump));
  EXPECT_EQ(ovltest::readFile(dump).substr(0, 4), "MDMP");
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the dump and the victim: no new file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 4) << "home, tmp, victim, dump";
}

// A dump cut short (here by a file-size limit, as by a full disk) never takes the dump's name: the
// name keeps the earlier whole dump, or stays free, and the cut file is not left beside it.
TEST_F(CrashDumpFile, ADumpThatCannotBeWrittenWholeLeavesTheNameAsItWas) {
  constexpr rlim_t kLimit = 4096;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier dump there" : "no dump there");
    const std::string folder = root() + (earlier ? "/earlier" : "/none");
    fs::create_directories(folder);
    const std::string dump = folder + "/x.dmp";
    std::string before;
    if (earlier) {
      writeCrashDump(nullptr, utf8ToUtf16(dump).c_str());
      before = ovltest::readFile(dump);
      ASSERT_GT(before.size(), 2 * kLimit) << "the dump must be larger than the limit";
      ASSERT_TRUE(parseFile(dump).threads.size() == 1u);
    }
    {
      ovltest::FileSizeLimit limit(kLimit);
      writeCrashDump(nullptr, utf8ToUtf16(dump).c_str());
    }
    if (earlier) {
      const std::string after = ovltest::readFile(dump);
      EXPECT_TRUE(after == before) << after.size() << " bytes where the earlier dump had " << before.size();
    } else {
      EXPECT_FALSE(fs::exists(dump)) << fs::file_size(dump) << " bytes";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), earlier ? 1 : 0);
  }
}

// The writer does not create parent folders, and it returns normally when the file cannot be
// opened.
TEST_F(CrashDumpFile, APathThatCannotBeCreatedGivesNoDumpAndNoFailure) {
  writeCrashDump(nullptr, utf8ToUtf16(root() + "/missing/folder/x.dmp").c_str());
  EXPECT_FALSE(fs::exists(root() + "/missing"));
}

class CrashingProcess : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Child processes inherit this limit, so programs that do not set it themselves leave no core
    // file either. It lowers the hard limit too, so it lasts for the rest of this test process.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
};

TEST_F(CrashingProcess, EveryFatalPathLeavesAVersionedDumpBesideTheExecutable) {
  struct Case {
    const char* mode;
    int signal;
  } cases[] = {{"segv", 11}, {"thread-segv", 11}, {"abort", 6}, {"terminate", 6}, {"overflow", 11},
               {"thread-overflow", 11}};
  std::string folder = root() + "/tools.d";
  std::string exe = copyProgram("dump_crasher", folder, "crasher");
  std::string dump = folder + "/crasher-" + versionOfBuild() + ".dmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = ovltest::run(exe, {c.mode});
    // The filter writes the dump but the process still dies of its signal: 128 + 11 = 139 for a
    // fault, 128 + 6 = 134 for an abort.
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    ASSERT_TRUE(fs::exists(dump));
    EXPECT_EQ(ovltest::readFile(dump).substr(0, 4), "MDMP");
    struct stat st{};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second crash overwrites the first: each case finds its own exception in the same file.
    auto d = parseFile(dump);
    ASSERT_TRUE(d.hasException);
    EXPECT_EQ(d.exceptionCode, static_cast<uint32_t>(c.signal));
    // The dump holds just the failing thread. In the two thread modes that is the worker, although
    // the main thread is still alive in join().
    ASSERT_EQ(d.threads.size(), 1u);
    EXPECT_EQ(d.threads[0].id, d.exceptionThread);
    EXPECT_FALSE(d.threads[0].stack.empty());
    // In the overflow modes a long run of frames of over 1 KiB each lies between the mark and the
    // fault, so the mark is not looked for there.
    if (std::string(c.mode).find("overflow") == std::string::npos) {
      EXPECT_NE(d.threads[0].stack.find("STACK-MARK-7f3a"), std::string::npos);
      EXPECT_GE(d.threads[0].rsp, d.threads[0].stackStart);
    } else {
      // The stack pointer lies at the stack's very bottom (the fault may come from the push of a call
      // made with the pointer on the page boundary) or in the guard below it; the copy starts where
      // the stack does, within the red zone below the pointer.
      const uint64_t rsp = d.threads[0].rsp, start = d.threads[0].stackStart;
      // With start at 0x7000, a pointer of 0x7080 passes and 0x7081 fails.
      EXPECT_LE(rsp, start + 128) << std::hex << rsp << " " << start;
      // The values are unsigned, so the distance is taken only when the pointer is below the
      // start; otherwise it would wrap.
      if (rsp < start) {
        EXPECT_LT(start - rsp, 1024u * 1024u);
      }
    }
    EXPECT_NE(d.threads[0].rip, 0u);
    bool self = false;
    for (const auto& m : d.modules) self = self || m.name == exe;
    EXPECT_TRUE(self);
  }
  // Nothing was written outside the executable's folder (the dot in "tools.d" is no extension).
  EXPECT_FALSE(fs::exists(root() + "/tools-" + versionOfBuild() + ".dmp"));
}

TEST_F(CrashingProcess, ASignalFromOutsideAndAnUnstampedBuild) {
  std::string stamped = copyProgram("dump_crasher", root() + "/a", "crasher");
  std::string plain = copyProgram("dump_crasher_nostamp", root() + "/b", "crasher");
  // Both copies are named "crasher", so the dump names differ only through the version stamp.
  for (const auto& [exe, dump] : {std::pair{stamped, root() + "/a/crasher-" + versionOfBuild() + ".dmp"},
                                  std::pair{plain, root() + "/b/crasher.dmp"}}) {
    SCOPED_TRACE(exe);
    ovltest::Process p(exe, {"wait"});
    // "ready" is printed after the filter is installed and the mark is written, so the signal
    // cannot arrive too early for either.
    ASSERT_TRUE(ovltest::waitFor([&] { return p.out().find("ready") != std::string::npos; }));
    p.signal(SIGSEGV);
    EXPECT_EQ(p.wait(), 128 + SIGSEGV);
    auto d = parseFile(dump);
    EXPECT_TRUE(d.hasException);
    EXPECT_EQ(d.exceptionCode, static_cast<uint32_t>(SIGSEGV));
    ASSERT_EQ(d.threads.size(), 1u);
    EXPECT_NE(d.threads[0].stack.find("STACK-MARK-7f3a"), std::string::npos);
  }
  // The folder holds the executable and its dump, with no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() + "/b"), fs::directory_iterator()), 2);
}

TEST_F(CrashingProcess, TheServiceItselfLeavesItsDumpWhenItCrashes) {
  std::string exe = copyProgram("OVLService", root() + "/svc", "OVLService");
  auto reg = ovltest::run(exe, {"/RegServer"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  ovltest::Process p(exe, {"-Embedding"});
  // Generous bounds: a sanitizer build on a small, busy machine starts and writes slowly.
  constexpr auto kPatience = std::chrono::seconds(120);
  ASSERT_TRUE(ovltest::waitFor([&] {
    return ovltest::readFile(serviceLog()).find("Start OVLService done.") != std::string::npos;
  }, kPatience)) << p.err();
  // A fault belongs to one thread: the signal goes to the main thread. Sent to the process, it may be
  // given to a thread the service is just starting, which ThreadSanitizer's runtime cannot take a
  // signal on yet: the process then ends by the signal before any handler of ours runs.
  ASSERT_EQ(::syscall(SYS_tgkill, p.pid(), p.pid(), SIGSEGV), 0);
  // The dump is renamed into place once whole, just before the process ends.
  const std::string dump = root() + "/svc/OVLService-" + versionOfBuild() + ".dmp";
  EXPECT_TRUE(ovltest::waitFor([&] { return fs::exists(dump); }, kPatience));
  EXPECT_EQ(p.wait(kPatience), 128 + SIGSEGV);
  auto d = parseFile(dump);
  EXPECT_TRUE(d.hasException);
  EXPECT_EQ(d.exceptionCode, static_cast<uint32_t>(SIGSEGV));
  ASSERT_EQ(d.threads.size(), 1u);
  EXPECT_FALSE(d.threads[0].stack.empty());
}
