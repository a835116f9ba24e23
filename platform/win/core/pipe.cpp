#include "platform/win/core/pipe.h"

#include <sddl.h>

#include <cstdio>

namespace ovl::platform::win {

namespace {

// What a client of the pipe needs: read and write its data, set its read mode, wait on it. Not
// FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA's bit, which GENERIC_WRITE includes): nobody but the
// server makes an instance.
constexpr DWORD kClientRights =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

std::string errorText(DWORD e) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text, sizeof text, nullptr);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(e) : s;
}

}  // namespace

std::string pipeSecurity(const std::vector<Sid>& grantees) {
  char rights[16];
  std::snprintf(rights, sizeof rights, "0x%lx", static_cast<unsigned long>(kClientRights));
  std::string sddl = "D:P";
  for (const Sid& s : grantees) {
    const std::string text = sidText(s);
    if (!text.empty()) sddl += "(A;;" + std::string(rights) + ";;;" + text + ")";
  }
  return sddl;
}

PipeServer::PipeServer(std::string name, std::vector<Sid> grantees, Handlers handlers, Limits limits)
    : name_(std::move(name)), grantees_(std::move(grantees)), handlers_(std::move(handlers)), limits_(limits) {}

PipeServer::~PipeServer() { stop(); }

bool PipeServer::start(std::string& why) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(pipeSecurity(grantees_).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    why = "its access list cannot be made: " + errorText(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // One instance, served one client at a time; the first-instance flag fails when the name is held.
  pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           64 * 1024, 64 * 1024, 0, &sa);
  const DWORD error = GetLastError();
  LocalFree(sd);
  if (pipe_ == INVALID_HANDLE_VALUE) {
    why = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
              ? name_ + " is held by another process"
              : name_ + " cannot be made: " + errorText(error);
    return false;
  }
  // The pipe must be the one just made: an instance that joined a pipe someone else made first has
  // that pipe's bound of instances, not ours (wine does not refuse such a creation for the flag).
  DWORD instances = 0;
  if (!GetNamedPipeInfo(pipe_, nullptr, nullptr, nullptr, &instances) || instances != 1) {
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    why = name_ + " is held by another process";
    return false;
  }
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  io_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PipeServer::stop() {
  if (thread_.joinable()) {
    SetEvent(stop_);
    thread_.join();
  }
  for (HANDLE* h : {&stop_, &io_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

bool PipeServer::finish(OVERLAPPED& ov, DWORD timeoutMs, DWORD* n, DWORD& error) {
  HANDLE events[2] = {stop_, io_};
  const DWORD w = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (w != WAIT_OBJECT_0 + 1) {
    CancelIoEx(pipe_, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_, &ov, &ignored, TRUE);
    error = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
    return false;
  }
  DWORD moved = 0;
  error = GetOverlappedResult(pipe_, &ov, &moved, FALSE) ? ERROR_SUCCESS : GetLastError();
  if (n) *n = moved;
  return error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
}

void PipeServer::run() {
  while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
    OVERLAPPED ov{};
    ov.hEvent = io_;
    ResetEvent(io_);
    DWORD error = ERROR_SUCCESS;
    if (!ConnectNamedPipe(pipe_, &ov)) {
      error = GetLastError();
      if (error == ERROR_IO_PENDING && !finish(ov, INFINITE, nullptr, error)) {
        if (error == ERROR_OPERATION_ABORTED) return;
        DisconnectNamedPipe(pipe_);
        continue;
      }
      if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED && error != ERROR_SUCCESS) {
        // A client that came and went before it was taken; the instance is made ready again.
        DisconnectNamedPipe(pipe_);
        if (WaitForSingleObject(stop_, 10) == WAIT_OBJECT_0) return;
        continue;
      }
    }
    serveOne();
    DisconnectNamedPipe(pipe_);
  }
}

void PipeServer::serveOne() {
  DWORD pid = 0;
  GetNamedPipeClientProcessId(pipe_, &pid);
  const auto refuse = [&](const std::string& why) {
    if (handlers_.refused) handlers_.refused(why, pid);
  };
  // One byte more than the bound: a request that fills it is over it.
  std::string request(limits_.maxRequest + 1, '\0');
  OVERLAPPED ov{};
  ov.hEvent = io_;
  ResetEvent(io_);
  DWORD n = 0, error = ERROR_SUCCESS;
  if (!ReadFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &n, &ov)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING) finish(ov, limits_.ioTimeoutMs, &n, error);
  }
  if (error == ERROR_MORE_DATA || (error == ERROR_SUCCESS && n > limits_.maxRequest)) {
    refuse("a request over " + std::to_string(limits_.maxRequest) + " bytes");
    return;
  }
  if (error != ERROR_SUCCESS) {
    if (error == ERROR_TIMEOUT) refuse("no request within " + std::to_string(limits_.ioTimeoutMs) + " ms");
    return;
  }
  request.resize(n);
  // The client's token, read while its identity is taken on; nothing is served in its name.
  HANDLE token = nullptr;
  const bool impersonated = ImpersonateNamedPipeClient(pipe_) != FALSE;
  const bool opened = impersonated && OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token);
  if (impersonated) RevertToSelf();
  if (!opened) {
    refuse("its token cannot be read: " + errorText(GetLastError()));
    return;
  }
  const std::string answer = handlers_.serve ? handlers_.serve(request, token, pid) : std::string();
  CloseHandle(token);
  ResetEvent(io_);
  ov = OVERLAPPED{};
  ov.hEvent = io_;
  if (!WriteFile(pipe_, answer.data(), static_cast<DWORD>(answer.size()), &n, &ov)) {
    error = GetLastError();
    if (error != ERROR_IO_PENDING || !finish(ov, limits_.ioTimeoutMs, &n, error)) return;
  }
  // Disconnecting drops what the client has not read yet: wait for it to close its end.
  char byte = 0;
  ResetEvent(io_);
  ov = OVERLAPPED{};
  ov.hEvent = io_;
  if (!ReadFile(pipe_, &byte, 1, &n, &ov) && GetLastError() == ERROR_IO_PENDING) finish(ov, limits_.ioTimeoutMs, &n, error);
}

PipeCall callPipe(const std::string& name, const std::string& request, std::size_t maxAnswer, DWORD waitMs,
                  std::string& answer, DWORD& error) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the server may tell who calls, and never act as the caller.
    h = CreateFileA(name.c_str(), kClientRights & ~READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    error = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (error != ERROR_PIPE_BUSY || now >= deadline) {
      return error == ERROR_FILE_NOT_FOUND ? PipeCall::Missing
             : error == ERROR_ACCESS_DENIED ? PipeCall::Refused
                                            : PipeCall::Failed;
    }
    WaitNamedPipeA(name.c_str(), static_cast<DWORD>(deadline - now));
  }
  const auto done = [&](PipeCall c, DWORD e) {
    error = e;
    CloseHandle(h);
    return c;
  };
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(h, &pid)) return done(PipeCall::Untrusted, GetLastError());
  const auto sid = processUserSid(pid);
  if (!sid || !trustedSid(*sid)) return done(PipeCall::Untrusted, ERROR_ACCESS_DENIED);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return done(PipeCall::Failed, GetLastError());
  DWORD n = 0;
  if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) || n != request.size())
    return done(PipeCall::Failed, GetLastError());
  answer.clear();
  char buf[16384];
  for (;;) {
    const BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && e != ERROR_MORE_DATA) return done(PipeCall::Failed, e);
    if (answer.size() + n > maxAnswer) return done(PipeCall::Failed, ERROR_MESSAGE_EXCEEDS_MAX_SIZE);
    answer.append(buf, n);
    if (ok) return done(PipeCall::Done, ERROR_SUCCESS);
  }
}

}  // namespace ovl::platform::win
