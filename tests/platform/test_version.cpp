/*
 * Checks the version calls and the module file name calls against real files, with the running
 * test program as the main specimen. One helper runs the size, block and root-query calls in that
 * order and copies the result out. The others find the 24-byte stamp in an executable image and
 * rewrite it with matching check words, so tests can make programs with a chosen version. Further
 * tests damage or cut the image and expect a specific error, or pass bad arguments to each call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/knownfolders.h"
#include "platform/core/libloader.h"
#include "platform/core/utf.h"
#include "platform/core/winerror.h"
#include "platform/core/winver.h"
#include "tests/harness/ovltest.h"

namespace {

struct Version {
  bool found = false;
  // Filled only when the size call returns 0; it stays 0 when a block was obtained.
  DWORD error = 0;
  DWORD ms = 0, ls = 0;
  std::string text;
};

// The whole road a caller takes: size, block, root query.
Version versionOf(const std::string& path) {
  Version v;
  // Starts nonzero so that the check below proves the size call writes 0 here, even when it fails.
  DWORD handle = 1234;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) {
    // Read straight after the failed call, before another call can replace the thread's last
    // error.
    v.error = GetLastError();
    return v;
  }
  std::vector<char> block(size);
  // EXPECT is used throughout because this function returns a value, and gtest's ASSERT macros
  // need a void function.
  EXPECT_TRUE(GetFileVersionInfoA(path.c_str(), handle, size, block.data()));
  LPVOID p = nullptr;
  UINT len = 0;
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  if (!p) return v;
  const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(ffi->dwSignature, VS_FFI_SIGNATURE);
  v.found = true;
  v.ms = ffi->dwFileVersionMS;
  v.ls = ffi->dwFileVersionLS;
  v.text = std::to_string(v.ms >> 16) + "." + std::to_string(v.ms & 0xFFFF) + "." + std::to_string(v.ls >> 16) +
           "." + std::to_string(v.ls & 0xFFFF);
  return v;
}

std::string self() { return ovl::platform::moduleFileName(); }

// The offset of the stamp in an executable image: the marker followed by valid check words.
size_t stampOffset(const std::string& image) {
  // This literal can itself turn up in the image being searched, so a marker match alone does not
  // count as the stamp.
  const char marker[] = "OVLVERS1";
  size_t found = std::string::npos;
  for (size_t at = image.find(marker, 0, 8); at != std::string::npos; at = image.find(marker, at + 1, 8)) {
    // A full stamp is 24 bytes: 8 of marker, two version words, two check words. Later matches lie
    // even nearer the end, so the search can stop here.
    if (at + 24 > image.size()) break;
    std::uint32_t w[6];
    // Copied rather than cast, because the stamp may start at an offset that is not aligned for
    // 32-bit words.
    std::memcpy(w, image.data() + at, sizeof w);
    // Each check word is the complement of its version word XORed with one half of the marker:
    // w[4] guards w[2] through w[0], w[5] guards w[3] through w[1].
    if (w[4] == ~(w[2] ^ w[0]) && w[5] == ~(w[3] ^ w[1])) {
      EXPECT_EQ(found, std::string::npos) << "two stamps";
      found = at;
    }
  }
  return found;
}

void putWord(std::string& image, size_t at, std::uint32_t w) { std::memcpy(image.data() + at, &w, 4); }

// Takes the image by value, so a caller can patch the same original again for the next case.
std::string withVersion(std::string image, std::uint32_t ms, std::uint32_t ls) {
  const size_t at = stampOffset(image);
  EXPECT_NE(at, std::string::npos);
  putWord(image, at + 8, ms);
  putWord(image, at + 12, ls);
  // The constants are the marker's two halves, "OVLV" and "ERS1", read as little-endian words.
  // They must change together with the marker, or the patched stamp fails its own check.
  putWord(image, at + 16, ~(ms ^ 0x564c564fu));
  putWord(image, at + 20, ~(ls ^ 0x31535245u));
  return image;
}

class VersionTest : public ovltest::RootTest {};

}  // namespace

TEST_F(VersionTest, StampedProgramCarriesTheBuildVersion) {
  const Version v = versionOf(self());
  ASSERT_TRUE(v.found) << "error " << v.error;
  EXPECT_EQ(v.text, OVL_TEST_FILE_VERSION);
  // Wide callers see the same.
  const std::u16string wpath = ovl::platform::utf8ToUtf16(self());
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(wpath.c_str(), handle, size, block.data()));
  LPVOID p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(p)->dwFileVersionMS, v.ms);
  EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(p)->dwFileVersionLS, v.ls);
}

TEST_F(VersionTest, EachOfTheFourNumbersComesFromItsOwnHalfWord) {
  const std::string image = ovltest::readFile(self());
  struct Case {
    std::uint32_t ms, ls;
    const char* text;
  };
  const Case cases[] = {
      {0x00010002, 0x00030004, "1.2.3.4"},
      {0xFFFF0000, 0x0000FFFF, "65535.0.0.65535"},
      {0x0000FFFF, 0xFFFF0000, "0.65535.65535.0"},
      {0x00000000, 0x00000000, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = root() + "/patched-" + c.text;
    ovltest::writeFile(path, withVersion(image, c.ms, c.ls));
    const Version v = versionOf(path);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.ms, c.ms);
    EXPECT_EQ(v.ls, c.ls);
    EXPECT_EQ(v.text, c.text);
  }
}

TEST_F(VersionTest, FilesWithoutAValidStampHaveNoVersion) {
  const std::string image = ovltest::readFile(self());
  const size_t at = stampOffset(image);
  ASSERT_NE(at, std::string::npos);
  // Flips the lowest bit of one byte, counted from the start of the stamp: 0 hits the marker, 8
  // the ms word, 20 the second check word.
  auto flipped = [&](size_t off) {
    std::string s = image;
    s[at + off] = static_cast<char>(s[at + off] ^ 0x01);
    return s;
  };
  std::filesystem::create_directories(root() + "/a-folder");
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // written to path unless empty and write is false
    // This flag alone decides whether the file is created; the empty-file case needs it true
    // although its content is empty.
    bool write;
    DWORD error;
  };
  // A stamp counts only inside a complete program: the 24 valid bytes in a text file are refused,
  // and so is a program missing just its last byte. A missing folder reports the same error as a
  // missing file.
  const std::vector<Case> cases = {
      {"program built without the stamp", ovltest::bin("ovltest_nostamp"), "", false, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"shared library", ovltest::bin("libovltest_plain.so"), "", false, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"missing file", root() + "/not-there", "", false, ERROR_FILE_NOT_FOUND},
      {"missing folder", root() + "/no/such/file", "", false, ERROR_FILE_NOT_FOUND},
      {"a folder", root() + "/a-folder", "", false, ERROR_ACCESS_DENIED},
      {"empty file", root() + "/empty", "", true, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"stamp bytes in a file that is not a program", root() + "/text", "header\n" + image.substr(at, 24) + "\n", true,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"program cut after its header", root() + "/cut-header", image.substr(0, 64), true, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"program cut in half", root() + "/cut-half", image.substr(0, image.size() / 2), true,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"program cut before its last bytes", root() + "/cut-end", image.substr(0, image.size() - 1), true,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"marker damaged", root() + "/bad-marker", flipped(0), true, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"version changed without its check word", root() + "/bad-version", flipped(8), true,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"check word damaged", root() + "/bad-check", flipped(20), true, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.write) ovltest::writeFile(c.path, c.content);
    const Version v = versionOf(c.path);
    EXPECT_FALSE(v.found);
    EXPECT_EQ(v.error, c.error);
    char block[256];
    // A caller that skips the size call must get the same error code from the block call.
    EXPECT_FALSE(GetFileVersionInfoA(c.path.c_str(), 0, sizeof block, block));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(VersionTest, CallsRefuseBadArguments) {
  const std::string path = self();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);

  EXPECT_EQ(GetFileVersionInfoSizeA(nullptr, &handle), 0u);
  EXPECT_EQ(GetFileVersionInfoSizeA("", &handle), 0u);
  // One byte less than the reported size is already too small.
  EXPECT_FALSE(GetFileVersionInfoA(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(GetFileVersionInfoA(path.c_str(), 0, size, nullptr));

  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
  LPVOID p = nullptr;
  UINT len = 0;
  // Only the root query has an answer; string and translation queries fail even on a valid block.
  for (const char* sub : {"", "\\StringFileInfo\\040904b0\\FileVersion", "\\VarFileInfo\\Translation", "root"}) {
    SCOPED_TRACE(sub);
    EXPECT_FALSE(VerQueryValueA(block.data(), sub, &p, &len));
  }
  EXPECT_FALSE(VerQueryValueA(nullptr, "\\", &p, &len));
  // Has the right size, so the refusal must come from its content.
  std::vector<char> garbage(size, 'x');
  EXPECT_FALSE(VerQueryValueA(garbage.data(), "\\", &p, &len));
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
}

TEST(ModuleFileName, NullModuleIsTheRunningExecutable) {
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  char buf[MAX_PATH + 1] = {};
  // The returned length leaves out the terminator; the buffer has one element more than the size
  // passed.
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(buf, n), exe);
  EXPECT_EQ(std::filesystem::path(exe).parent_path().string(), ovl::platform::moduleDir());

  char16_t wbuf[MAX_PATH + 1] = {};
  const DWORD wn = GetModuleFileNameW(nullptr, wbuf, MAX_PATH);
  EXPECT_EQ(std::u16string(wbuf, wn), ovl::platform::utf8ToUtf16(exe));
}

TEST(ModuleFileName, ShortBufferCutsAndSaysSo) {
  const std::string exe = ovl::platform::moduleFileName();
  char buf[8];
  // The filler exposes a missing terminator or a write past the given size.
  std::memset(buf, 'z', sizeof buf);
  // With room for 5, the call stores 4 characters and a terminator and returns 5, the buffer size
  // rather than the length needed. buf[5] must keep its filler.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(buf), exe.substr(0, 4));
  EXPECT_EQ(buf[5], 'z');
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 0), 0u);

  char16_t wbuf[4];
  // The wide call counts in char16_t units: room for 3 means 2 characters and the terminator.
  EXPECT_EQ(GetModuleFileNameW(nullptr, wbuf, 3), 3u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(wbuf), ovl::platform::utf8ToUtf16(exe.substr(0, 2)));
}
