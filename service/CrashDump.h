// The crash dump: when a fault escapes every handler in any thread, a mini dump is written beside the
// executable, named after it and its file version, and the process ends.
#pragma once
#include <string>

#include "platform/dump/dbghelp.h"

namespace CrashDump {

// The dump path for an executable's full path and its version text ("" when it has none):
// the path without its extension, "-VERSION" when there is a version, ".dmp"; "crack.dmp" for an empty
// path. Only a "." inside the file name starts an extension (a dot in a folder name does not, nor a
// leading dot of a hidden file's name).
std::u16string dumpPathFor(const std::u16string& modulePath, const std::u16string& version);

// The file version of a file as "%d.%d.%d.%d" (at most 64 characters), "" when it has none.
std::u16string fileVersionText(const std::u16string& path);

// Installs the filter (SetUnhandledExceptionFilter). The dump path is settled here, before any crash,
// since reading the version resource is not safe inside a crash.
void installCrashFilter();

// The dump path the installed filter will use ("" before installCrashFilter).
std::u16string installedDumpPath();

// The filter: writes the dump and answers EXCEPTION_EXECUTE_HANDLER.
LONG WINAPI crashFilter(EXCEPTION_POINTERS* pointers);

// Decides what goes into the dump: data sections of ntdll only; threads and modules; nothing else.
BOOL CALLBACK dumpCallback(PVOID param, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output);

}  // namespace CrashDump

// Writes a MiniDumpNormal dump of this process to path (replacing it once the new one is whole);
// pointers may be null. Failures are silent and leave path as it was.
void writeCrashDump(EXCEPTION_POINTERS* pointers, const char16_t* path);
