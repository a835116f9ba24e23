#include "service/CrashDump.h"

#include <climits>
#include <cstdio>

#include "platform/core/msgloop.h"
#include "platform/core/utf.h"
#include "platform/core/winver.h"
#include "platform/dump/fileapi.h"

namespace CrashDump {

namespace {

// Linux paths may be far longer than Windows' 260 characters; a path that had to be cut would name
// some other file, so the buffers hold any path the system can give.
constexpr size_t kPathMax = PATH_MAX;
constexpr size_t kVersionMax = 64;

char16_t g_dumpPath[kPathMax + 16];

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
  DWORD n = GetModuleFileNameW(nullptr, module, static_cast<DWORD>(kPathMax + 1));
  std::u16string modulePath = (n == 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER) ? std::u16string()
                                                                                       : std::u16string(module, n);
  std::u16string path = dumpPathFor(modulePath, modulePath.empty() ? u"" : fileVersionText(modulePath));
  size_t len = path.size() < kPathMax ? path.size() : 0;  // too long: no usable path at all
  if (len == 0) path = u"crack.dmp", len = path.size();
  path.copy(g_dumpPath, len);
  g_dumpPath[len] = 0;
  SetUnhandledExceptionFilter(crashFilter);
}

std::u16string installedDumpPath() { return g_dumpPath; }

LONG crashFilter(EXCEPTION_POINTERS* pointers) {
  writeCrashDump(pointers, g_dumpPath[0] ? g_dumpPath : u"crack.dmp");
  return EXCEPTION_EXECUTE_HANDLER;
}

BOOL dumpCallback(PVOID param, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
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
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION info{};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = pointers;
  info.ClientPointers = FALSE;
  MINIDUMP_CALLBACK_INFORMATION callback{};
  callback.CallbackRoutine = CrashDump::dumpCallback;
  callback.CallbackParam = nullptr;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, pointers ? &info : nullptr,
                    nullptr, &callback);
  CloseHandle(file);
}
