#include "service/CrashDump.h"

#include <climits>
#include <cstdio>

#include "platform/core/msgloop.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/core/winver.h"
#include "platform/dump/fileapi.h"

namespace CrashDump {

namespace {

// Linux paths may be far longer than Windows' 260 characters; a path that had to be cut would name
// some other file, so the buffers hold any path the system can give.
constexpr size_t kPathMax = PATH_MAX;
constexpr size_t kVersionMax = 64;

char16_t g_dumpPath[kPathMax + 16];
// The new file the dump is written to before it is renamed into place: the dump path, ".new-", pid.
char16_t g_tempPath[kPathMax + 32];

}  // namespace

std::u16string dumpPathFor(const std::u16string& modulePath, const std::u16string& version) {
  if (modulePath.empty()) return u"crack.dmp";
  size_t slash = modulePath.find_last_of(u'/');
  size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  size_t dot = modulePath.find_last_of(u'.');
  std::u16string stem = modulePath;
  if (dot != std::u16string::npos && dot > nameStart) stem = modulePath.substr(0, dot);
  if (!version.empty()) stem += u"-" + version;
  return stem + u".dmp";
}

std::u16string fileVersionText(const std::u16string& path) {
  std::string p = ovl::platform::utf16ToUtf8(path);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(p.c_str(), &handle);
  if (size == 0) return {};
  std::string block(size, '\0');
  if (!GetFileVersionInfoA(p.c_str(), handle, size, block.data())) return {};
  LPVOID info = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\", &info, &len) || !info || len < sizeof(VS_FIXEDFILEINFO)) return {};
  const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(info);
  char text[kVersionMax + 1];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(ffi->dwFileVersionMS >> 16),
                static_cast<int>(ffi->dwFileVersionMS & 0xFFFF), static_cast<int>(ffi->dwFileVersionLS >> 16),
                static_cast<int>(ffi->dwFileVersionLS & 0xFFFF));
  return ovl::platform::utf8ToUtf16(text);
}

void installCrashFilter() {
  char16_t module[kPathMax + 1];
  DWORD n = GetModuleFileNameW(nullptr, ovl::platform::wide(module), static_cast<DWORD>(kPathMax + 1));
  bool cut = n != 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  std::u16string modulePath = (n == 0 || cut) ? std::u16string() : std::u16string(module, n);
  std::u16string path = dumpPathFor(modulePath, modulePath.empty() ? u"" : fileVersionText(modulePath));
  // A path too long to hold whole names no file of ours: then no dump at all, rather than one in
  // whatever folder is current.
  if (cut || path.size() >= kPathMax) path.clear();
  path.copy(g_dumpPath, path.size());
  g_dumpPath[path.size()] = 0;
  SetUnhandledExceptionFilter(crashFilter);
}

std::u16string installedDumpPath() { return g_dumpPath; }

LONG WINAPI crashFilter(EXCEPTION_POINTERS* pointers) {
  if (g_dumpPath[0]) writeCrashDump(pointers, g_dumpPath);
  return EXCEPTION_EXECUTE_HANDLER;
}

BOOL CALLBACK dumpCallback(PVOID param, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
  if (!input || !output) return FALSE;
  switch (input->CallbackType) {
    case ModuleCallback: {
      if (output->ModuleWriteFlags & ModuleWriteDataSeg) {
        // The file name without folder and extension, compared without regard to case.
        const WCHAR* path = input->Module.FullPath;
        const WCHAR* name = path;
        for (const WCHAR* p = path; p && *p; ++p)
          if (*p == u'/' || *p == u'\\') name = p + 1;
        // The extension starts at the name's last ".", as in "ntdll.dll"; "ntdll.x.dll" is another module.
        const WCHAR* dot = nullptr;
        const WCHAR* end = name;
        for (; end && *end; ++end)
          if (*end == u'.') dot = end;
        if (dot) end = dot;
        static const char16_t kKeep[] = u"ntdll";
        bool isNtdll = name && static_cast<size_t>(end - name) == 5;
        for (size_t i = 0; isNtdll && i < 5; ++i) {
          char16_t c = name[i];
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
          isNtdll = c == kKeep[i];
        }
        if (!isNtdll) output->ModuleWriteFlags &= ~static_cast<ULONG>(ModuleWriteDataSeg);
      }
      return TRUE;
    }
    case ThreadCallback:
    case ThreadExCallback:
    case IncludeThreadCallback:
    case IncludeModuleCallback:
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace CrashDump

void writeCrashDump(EXCEPTION_POINTERS* pointers, const char16_t* path) {
  // Written to a new file beside the dump and renamed into place once complete: a symlink planted at
  // the dump's name is replaced, never written through, and a reader of the name finds a whole dump or
  // none. Only async-signal-safe calls, static storage.
  size_t len = 0;
  while (path && path[len]) ++len;
  if (len == 0 || len + 32 > sizeof CrashDump::g_tempPath / sizeof(char16_t)) return;
  char16_t* t = CrashDump::g_tempPath;
  for (size_t i = 0; i < len; ++i) t[i] = path[i];
  const char16_t kNew[] = u".new-";
  for (size_t i = 0; kNew[i]; ++i) t[len++] = kNew[i];
  char16_t digits[16];
  size_t nd = 0;
  for (DWORD pid = GetCurrentProcessId(); nd == 0 || pid != 0; pid /= 10) digits[nd++] = static_cast<char16_t>(u'0' + pid % 10);
  while (nd > 0) t[len++] = digits[--nd];
  t[len] = 0;
  DeleteFileW(ovl::platform::wide(t));  // left by an earlier crash of a process with the same id
  // CREATE_NEW: O_CREAT|O_EXCL, which creates a new file and never follows a symlink at the name.
  HANDLE file = CreateFileW(ovl::platform::wide(t), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = pointers;
  info.ClientPointers = FALSE;
  MINIDUMP_CALLBACK_INFORMATION callback{};
  callback.CallbackRoutine = CrashDump::dumpCallback;
  callback.CallbackParam = nullptr;
  const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                         pointers ? &info : nullptr, nullptr, &callback);
  const BOOL closed = CloseHandle(file);
  // Only a whole dump takes the dump's name; a cut one (a full disk) would hide the earlier dump.
  if (!written || !closed || !MoveFileExW(ovl::platform::wide(t), ovl::platform::wide(path), MOVEFILE_REPLACE_EXISTING))
    DeleteFileW(ovl::platform::wide(t));
}
