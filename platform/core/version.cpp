#include "platform/core/winver.h"

#include <cstdio>
#include <vector>

#include "platform/core/libloader.h"
#include "platform/core/winerror.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/utf.h"
#include "platform/core/winerror.h"

namespace {

// The section the build's stamp lives in, and the stamp's marker words ("OVLVERS1").
constexpr char kStampSection[] = ".ovl_version";
constexpr std::uint32_t kMarker0 = 0x564c564fu;
constexpr std::uint32_t kMarker1 = 0x31535245u;
// Two marker words, two version words, then one check word for each version word.
constexpr std::size_t kStampWords = 6;

// Bounds on what the reader takes from a file, so a damaged one cannot make it allocate much.
constexpr std::uint64_t kMaxSections = 1u << 16;
// With 64-byte section headers the two limits allow at most 4 MiB of headers and 1 MiB of names.
constexpr std::uint64_t kMaxNameTable = 1u << 20;

// The version information block handed to callers.
constexpr char kBlockTag[16] = "VS_VERSION_INFO";
// Callers handle this as opaque bytes; queryValue recognises it by the size, tag and signature, so
// loadBlock must write those three exactly as they are checked there.
struct VersionBlock {
  DWORD cbSize;
  char tag[16];
  VS_FIXEDFILEINFO ffi;
};

class File {
 public:
  explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool isDirectory() const {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Zero for anything but a regular file, which makes the first header read fail its range check.
  std::uint64_t size() const {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // Reads exactly len bytes at off, within a file of size fileSize.
  bool read(std::uint64_t off, void* buf, std::uint64_t len, std::uint64_t fileSize) const {
    // Subtracting, rather than adding off and len, keeps a huge offset from wrapping round: with a
    // size of 100 and off 90, len may be at most 10.
    if (off > fileSize || len > fileSize - off) return false;
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
      ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      off += static_cast<std::uint64_t>(n);
      len -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

DWORD openError(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case ENAMETOOLONG: return ERROR_BAD_PATHNAME;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

// The stamp's two version words, taken from the named section of a 64-bit ELF file of this
// machine's byte order; nullopt when there is no valid stamp.
std::optional<std::pair<DWORD, DWORD>> readStamp(const File& f) {
  const std::uint64_t fileSize = f.size();
  Elf64_Ehdr eh{};
  if (!f.read(0, &eh, sizeof eh, fileSize)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
#else
  if (eh.e_ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
#endif
  // The headers are read straight into an array of Elf64_Shdr, so their size in the file must
  // match exactly.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return std::nullopt;

  // Very many sections: the real count and name-table index live in section 0.
  std::uint64_t shnum = eh.e_shnum;
  std::uint64_t shstrndx = eh.e_shstrndx;
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    Elf64_Shdr s0{};
    if (!f.read(eh.e_shoff, &s0, sizeof s0, fileSize)) return std::nullopt;
    if (shnum == 0) shnum = s0.sh_size;
    if (shstrndx == SHN_XINDEX) shstrndx = s0.sh_link;
  }
  if (shnum == 0 || shnum > kMaxSections || shstrndx >= shnum) return std::nullopt;

  std::vector<Elf64_Shdr> sh(shnum);
  if (!f.read(eh.e_shoff, sh.data(), shnum * sizeof(Elf64_Shdr), fileSize)) return std::nullopt;

  const Elf64_Shdr& strtab = sh[shstrndx];
  if (strtab.sh_type != SHT_STRTAB || strtab.sh_size == 0 || strtab.sh_size > kMaxNameTable) return std::nullopt;
  std::vector<char> names(strtab.sh_size);
  if (!f.read(strtab.sh_offset, names.data(), names.size(), fileSize)) return std::nullopt;
  // Ends the last name even in a damaged table, so that strcmp cannot run past the buffer.
  names.back() = '\0';

  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name >= names.size() || std::strcmp(&names[s.sh_name], kStampSection) != 0) continue;
    std::uint32_t w[kStampWords];
    // An unsuitable section is skipped rather than ending the search, so a later one of the same
    // name can still match.
    if (s.sh_type != SHT_PROGBITS || s.sh_size < sizeof w) continue;
    if (!f.read(s.sh_offset, w, sizeof w, fileSize)) continue;
    if (w[0] != kMarker0 || w[1] != kMarker1) continue;
    // Each check word is the complement of its version word XOR a marker: a w[2] of 0x00010002
    // gives 0x564D564D, so w[4] must be 0xA9B2A9B2.
    if (w[4] != ~(w[2] ^ kMarker0) || w[5] != ~(w[3] ^ kMarker1)) continue;
    return std::make_pair(static_cast<DWORD>(w[2]), static_cast<DWORD>(w[3]));
  }
  return std::nullopt;
}

// The file's version block; false with the last error set when it has none.
bool loadBlock(LPCSTR path, VersionBlock& out) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  File f(path);
  // Nothing may run between the open and the read of errno below, or the cause could be lost.
  if (!f.ok()) {
    SetLastError(openError(errno));
    return false;
  }
  // Opening a folder read-only succeeds on Linux, so it has to be turned down here.
  if (f.isDirectory()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  auto stamp = readStamp(f);
  if (!stamp) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // Clears the date, flag and subtype fields, which are not set below.
  std::memset(&out, 0, sizeof out);
  out.cbSize = sizeof out;
  std::memcpy(out.tag, kBlockTag, sizeof kBlockTag);
  out.ffi.dwSignature = VS_FFI_SIGNATURE;
  out.ffi.dwStrucVersion = VS_FFI_STRUCVERSION;
  out.ffi.dwFileVersionMS = stamp->first;
  out.ffi.dwFileVersionLS = stamp->second;
  out.ffi.dwProductVersionMS = stamp->first;
  out.ffi.dwProductVersionLS = stamp->second;
  out.ffi.dwFileOS = VOS__WINDOWS32;
  out.ffi.dwFileType = VFT_APP;
  return true;
}

// Accepts any run of backslashes, so one or several name the root, while an empty string does not.
bool isRootBlock(const std::string& sub) {
  return !sub.empty() && sub.find_first_not_of('\\') == std::string::npos;
}

BOOL queryValue(LPCVOID pBlock, const std::string& sub, LPVOID* lplpBuffer, UINT* puLen) {
  if (pBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* block = static_cast<const VersionBlock*>(pBlock);
  // pBlock comes without a length, so the caller must pass at least a whole block; these tests
  // only tell whether its content is one.
  if (block->cbSize != sizeof(VersionBlock) || std::memcmp(block->tag, kBlockTag, sizeof kBlockTag) != 0 ||
      block->ffi.dwSignature != VS_FFI_SIGNATURE) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (!isRootBlock(sub)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&block->ffi);
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

// Null becomes an empty string, which isRootBlock rejects for VerQueryValueW.
std::string narrow(LPCWSTR s) { return s ? ovl::platform::utf16ToUtf8(std::u16string(s)) : std::string(); }

}  // namespace

// The size is the same for every stamped file, yet the stamp is read in full so that a file
// without one yields 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  VersionBlock b;
  if (!loadBlock(lptstrFilename, b)) return 0;
  SetLastError(ERROR_SUCCESS);
  return sizeof b;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lptstrFilename == nullptr) {
    if (lpdwHandle) *lpdwHandle = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return GetFileVersionInfoSizeA(narrow(lptstrFilename).c_str(), lpdwHandle);
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (lpData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionBlock b;
  if (!loadBlock(lptstrFilename, b)) return FALSE;
  // Tested after loading, so a missing file or stamp is reported ahead of a short buffer; lpData
  // is untouched on failure.
  if (dwLen < sizeof b) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, &b, sizeof b);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
  if (lptstrFilename == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return GetFileVersionInfoA(narrow(lptstrFilename).c_str(), dwHandle, dwLen, lpData);
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  return queryValue(pBlock, lpSubBlock ? std::string(lpSubBlock) : std::string(), lplpBuffer, puLen);
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  return queryValue(pBlock, narrow(lpSubBlock), lplpBuffer, puLen);
}
