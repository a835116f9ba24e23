/*
 * Pins down which libraries the loader accepts, using a small fixture library that exports
 * ovltest_answer. It loads by bare name or by an absolute path that resolves to the executable's
 * own folder; other names fail with an error that tells the kinds of refusal apart. One helper
 * takes the accepted names through load, lookup, call and unload, and a table holds the refused
 * ones.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/knownfolders.h"
#include "platform/core/libloader.h"
#include "platform/core/winerror.h"
#include "tests/harness/ovltest.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kPlain = "libovltest_plain.so";
using AnswerProc = int (*)();

class DynLibTest : public ovltest::RootTest {
 protected:
  void TearDown() override {
    // Goes back before the base class tears down the root, which may be the current directory.
    if (!savedCwd_.empty()) fs::current_path(savedCwd_);
    RootTest::TearDown();
  }
  // Call it once per test: a second call would replace the saved directory with the first target.
  void enter(const std::string& dir) {
    savedCwd_ = fs::current_path();
    fs::current_path(dir);
  }

 private:
  fs::path savedCwd_;
};

// Loads name and checks that it is the fixture library; unloads it again.
void expectLoadsPlain(const std::string& name) {
  SCOPED_TRACE(name);
  HMODULE h = LoadLibraryA(name.c_str());
  ASSERT_NE(h, nullptr) << "error " << GetLastError();
  auto answer = reinterpret_cast<AnswerProc>(GetProcAddress(h, "ovltest_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  char path[MAX_PATH + 1] = {};
  ASSERT_GT(GetModuleFileNameA(h, path, MAX_PATH), 0u);
  // Both sides are made canonical, so links and dot segments in either path do not matter.
  EXPECT_EQ(fs::canonical(path), fs::canonical(ovltest::bin(kPlain)));
  EXPECT_TRUE(FreeLibrary(h));
}

}  // namespace

TEST_F(DynLibTest, LibrariesLoadFromTheExecutablesFolder) {
  ASSERT_EQ(fs::canonical(ovl::platform::moduleDir()), fs::canonical(ovltest::binDir()));
  expectLoadsPlain(kPlain);
  expectLoadsPlain(ovl::platform::moduleDir() + "/" + kPlain);
  // The folder part is resolved before it is compared.
  expectLoadsPlain(ovl::platform::moduleDir() + "/../" + fs::path(ovl::platform::moduleDir()).filename().string() +
                   "/" + kPlain);
  expectLoadsPlain(ovl::platform::moduleDir() + "/./" + kPlain);
}

TEST_F(DynLibTest, ExportsAreFoundByName) {
  HMODULE h = LoadLibraryA(kPlain);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcAddress(h, "GetHardWardID"), nullptr);
  // Read right after the call, since a later loader call may set another error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(h, ""), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(nullptr, "ovltest_answer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST_F(DynLibTest, NothingLoadsFromElsewhere) {
  // A copy of a good library in the working directory and in the case's root.
  const std::string outside = root() + "/libovltest_elsewhere.so";
  fs::copy_file(ovltest::bin(kPlain), outside);
  fs::create_directories(root() + "/sub");
  fs::copy_file(ovltest::bin(kPlain), root() + "/sub/" + kPlain);
  enter(root());
  // Proves that the copy is sound, so the refusals below come from its location. It also stays
  // mapped, and even then the loader must not hand it out.
  ASSERT_NE(::dlopen(outside.c_str(), RTLD_NOW), nullptr) << "the copy itself is loadable";

  struct Case {
    std::string name;
    DWORD error;
  };
  // The form of the name decides the error: a bare name that is not found gives
  // ERROR_MOD_NOT_FOUND, a path outside the folder or a dot name gives ERROR_ACCESS_DENIED, and an
  // empty name ERROR_INVALID_PARAMETER.
  const std::vector<Case> cases = {
      {"libovltest_elsewhere.so", ERROR_MOD_NOT_FOUND},     // only in the working directory
      {"./libovltest_elsewhere.so", ERROR_ACCESS_DENIED},   // relative paths
      {std::string("sub/") + kPlain, ERROR_ACCESS_DENIED},  //
      {std::string("../") + kPlain, ERROR_ACCESS_DENIED},   //
      {outside, ERROR_ACCESS_DENIED},                       // absolute, another folder
      {root() + "/sub/" + kPlain, ERROR_ACCESS_DENIED},     //
      {ovl::platform::moduleDir() + "/sub/" + kPlain, ERROR_ACCESS_DENIED},
      {"libc.so.6", ERROR_MOD_NOT_FOUND},                   // on the system's search path only
      {"libm.so.6", ERROR_MOD_NOT_FOUND},
      {"libnot-there.so", ERROR_MOD_NOT_FOUND},
      {"ovltest_nostamp", ERROR_MOD_NOT_FOUND},             // a program, not a library
      {ovl::platform::moduleDir() + "/", ERROR_ACCESS_DENIED},
      {".", ERROR_ACCESS_DENIED},
      {"..", ERROR_ACCESS_DENIED},
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    // Cleared so that the error of the previous case cannot pass for this one's.
    SetLastError(0);
    HMODULE h = LoadLibraryA(c.name.c_str());
    EXPECT_EQ(h, nullptr);
    if (h) FreeLibrary(h);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST_F(DynLibTest, LoadsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized up front and written by one thread per slot, so no lock is needed. A slot left at 0
  // means that the thread's first load failed, -1 that the symbol was not found in its last round.
  std::vector<int> answers(8, 0);
  for (size_t t = 0; t < answers.size(); ++t) {
    threads.emplace_back([&answers, t] {
      for (int i = 0; i < 50; ++i) {
        HMODULE h = LoadLibraryA(kPlain);
        if (!h) return;
        auto answer = reinterpret_cast<AnswerProc>(GetProcAddress(h, "ovltest_answer"));
        answers[t] = answer ? answer() : -1;
        // Frees overlap with loads on the other threads, so one thread's unload must not take the
        // library away from another that is still calling into it.
        FreeLibrary(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int a : answers) EXPECT_EQ(a, 42);
}
