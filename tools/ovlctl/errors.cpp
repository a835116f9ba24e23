#include "tools/ovlctl/errors.h"

#include <cstdio>

#include "platform/com/comerror.h"

namespace ovlctl {

namespace {

const char* win32Words(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_PATH_NOT_FOUND: return "path not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "out of memory";
    case ERROR_INVALID_DATA: return "invalid data";
    case ERROR_WRITE_FAULT: return "cannot write";
    case ERROR_READ_FAULT: return "cannot read";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_BAD_PATHNAME: return "bad path name";
    case ERROR_MORE_DATA: return "more data";
    case ERROR_BADDB: return "registry file corrupt";
    case ERROR_BADKEY: return "bad registry key";
    case ERROR_CANTOPEN: return "registry file cannot be opened";
    case ERROR_CANTREAD: return "registry file cannot be read";
    case ERROR_CANTWRITE: return "registry file cannot be written";
    case ERROR_REGISTRY_IO_FAILED: return "registry I/O failed";
    case ERROR_KEY_DELETED: return "key deleted";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service did not answer in time";
    case ERROR_SERVICE_NO_THREAD: return "the service's thread could not be made";
    case ERROR_SERVICE_ALREADY_RUNNING: return "already running";
    case ERROR_SERVICE_DISABLED: return "disabled";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "not installed";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "cannot take that control now";
    case ERROR_SERVICE_NOT_ACTIVE: return "not running";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "not started by the service control manager";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "failed with an error of its own";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "marked for deletion";
    case ERROR_SERVICE_START_HANG: return "hung in its start";
    case ERROR_INVALID_SERVICE_CONTROL: return "invalid control";
    case ERROR_DISK_FULL: return "the disk is full";
    default: return nullptr;
  }
}

const char* hresultWords(HRESULT hr) {
  switch (hr) {
    case REGDB_E_CLASSNOTREG:
    case CO_E_CLASSSTRING: return "the service is not registered";
    case CO_E_SERVER_EXEC_FAILURE: return "the service could not be started";
    case CO_E_SERVER_STOPPING: return "the service is stopping";
    case CO_E_NOTINITIALIZED: return "COM is not initialised";
    case RPC_E_DISCONNECTED: return "the service went away during the call";
    case RPC_E_INVALID_DATA: return "the service's answer is malformed";
    case RPC_E_SERVERFAULT: return "the service failed the call";
    case RPC_E_SERVERCALL_RETRYLATER: return "the service is busy: its queue stayed full and the report was not taken";
    case E_ACCESSDENIED: return "access denied";
    case E_OUTOFMEMORY: return "out of memory";
    case E_INVALIDARG: return "invalid argument";
    case E_NOINTERFACE: return "the service does not offer that interface";
    case E_POINTER: return "invalid pointer";
    case E_UNEXPECTED: return "unexpected failure";
    case E_FAIL: return "failed";
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME: return "the service does not know that method";
    case DISP_E_BADPARAMCOUNT: return "wrong number of arguments";
    case DISP_E_TYPEMISMATCH: return "an argument of the wrong type";
    default: return nullptr;
  }
}

}  // namespace

// A missing service, 1060, reads "not installed (1060)".
std::string win32Text(DWORD code) {
  const char* words = win32Words(code);
  return std::string(words ? words : "error") + " (" + std::to_string(code) + ")";
}

// E_POINTER gives "invalid pointer (0x80004003)". The cast is there because HRESULT is signed and
// %x takes an unsigned value; "0x", eight digits and the end mark need 11 of the 16 bytes.
std::string hresultText(HRESULT hr, const char* registration) {
  char num[16];
  std::snprintf(num, sizeof num, "0x%08x", static_cast<unsigned>(hr));
  const char* words = hresultWords(hr);
  std::string text = std::string(words ? words : "failed") + " (" + num + ")";
  // Only here is registration read, so it must not be null for these two codes; for others it has
  // no effect.
  if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_CLASSSTRING) text += std::string("; run ") + registration;
  return text;
}

}  // namespace ovlctl
