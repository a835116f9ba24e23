// The admin pipe on Windows: a pipe of the test's own between two threads of this process, and the
// message center's admin desk behind it. Wine runs every process as one user, so a caller of another
// user cannot be made here: the owner check is held to tokens of this process's user with SIDs of
// the test's making in the program's user's place or as its admin group (a LocalSystem token
// cannot be had either).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "peers/msgcenter/AdminEndpoint.h"
#include "peers/msgcenter/VoriAdmin.h"
#include "platform/com/adminaccess.h"
#include "platform/win/core/owner.h"
#include "platform/win/core/pipe.h"

#include <sddl.h>

using ovl::platform::win::PipeCall;
using ovl::platform::win::PipeServer;
using ovl::platform::win::Sid;

namespace {

Sid sidOf(const char* text) {
  PSID p = nullptr;
  if (!ConvertStringSidToSidA(text, &p)) return {};
  const auto* b = static_cast<const BYTE*>(p);
  Sid s(b, b + GetLengthSid(p));
  LocalFree(p);
  return s;
}

std::string pipeName(const char* what) {
  return "\\\\.\\pipe\\ovl-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// A client that writes one message of its own, as a hostile one may.
bool rawCall(const std::string& name, const std::string& message, std::string& answer) {
  HANDLE h = INVALID_HANDLE_VALUE;
  // The one instance may still be ending the last client's connection.
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileA(name.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                    0, nullptr);
    if (h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name.c_str(), 5000)))
      return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = PIPE_READMODE_MESSAGE, n = 0;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &n, nullptr);
  char buf[4096];
  const bool ok = ReadFile(h, buf, sizeof buf, &n, nullptr) != FALSE;
  if (ok) answer.assign(buf, n);
  CloseHandle(h);
  return ok;
}

struct Served {
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> refusals;
  std::vector<bool> admitted;
};

PipeServer::Handlers recording(Served& s, const ovl::com::AdminAccess* access = nullptr) {
  return {[&s, access](const std::string& request, HANDLE token, DWORD pid) {
            std::lock_guard<std::mutex> g(s.mu);
            s.requests.push_back(request);
            ovl::com::AdminCaller who;
            if (access) s.admitted.push_back(access->admits(token, who));
            return "answer to " + request + " from " + std::to_string(pid);
          },
          [&s](const std::string& why, DWORD) {
            std::lock_guard<std::mutex> g(s.mu);
            s.refusals.push_back(why);
          }};
}

TEST(AdminPipe, ARequestIsAnsweredAndItsNameIsHeldFromTheStart) {
  Served s;
  const std::string name = pipeName("answer");
  PipeServer server(name, {ovl::platform::win::callerSid()}, recording(s));
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  for (const std::string& request : {std::string("first"), std::string(100 * 1024, 'r')}) {
    std::string answer;
    DWORD error = 0;
    ASSERT_EQ(ovl::platform::win::callPipe(name, request, 1 << 20, 5000, answer, error), PipeCall::Done) << error;
    EXPECT_EQ(answer, "answer to " + request + " from " + std::to_string(GetCurrentProcessId()));
  }
  // Nobody else can make the name while it is served, nor serve it beside it.
  PipeServer squatter(name, {ovl::platform::win::callerSid()}, recording(s));
  EXPECT_FALSE(squatter.start(why));
  EXPECT_NE(why.find("is held by another process"), std::string::npos) << why;
  std::string answer;
  DWORD error = 0;
  EXPECT_EQ(ovl::platform::win::callPipe(pipeName("nobody-serves"), "x", 100, 100, answer, error), PipeCall::Missing);
  // A name that another process made first, open to anyone and for any number of instances, is not
  // joined as one more of its instances: the server does not start.
  const std::string squatted = pipeName("squatted");
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, open, FALSE};
  HANDLE first = CreateNamedPipeA(squatted.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  LocalFree(open);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  PipeServer late(squatted, {ovl::platform::win::callerSid()}, recording(s));
  EXPECT_FALSE(late.start(why));
  EXPECT_NE(why.find("is held by another process"), std::string::npos) << why;
  CloseHandle(first);
  EXPECT_EQ(s.requests.size(), 2u);
  EXPECT_TRUE(s.refusals.empty());
}

TEST(AdminPipe, AnOversizedRequestIsRefusedUnreadAndTheNextOneServed) {
  Served s;
  const std::string name = pipeName("oversized");
  PipeServer server(name, {ovl::platform::win::callerSid()}, recording(s), {1000, 2000});
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  std::string answer;
  for (std::size_t size : {1001u, 1000u * 50}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(rawCall(name, std::string(size, 'x'), answer)) << "answered: " << answer;
  }
  ASSERT_TRUE(rawCall(name, std::string(1000, 'y'), answer));
  EXPECT_EQ(answer.substr(0, 10), "answer to ");
  std::lock_guard<std::mutex> g(s.mu);
  ASSERT_EQ(s.requests.size(), 1u) << "only the request within the bound reached the handler";
  EXPECT_EQ(s.requests[0], std::string(1000, 'y'));
  ASSERT_EQ(s.refusals.size(), 2u);
  EXPECT_EQ(s.refusals[0], "a request over 1000 bytes");
}

TEST(AdminPipe, ItsAccessListNamesTheGranteesAloneWithoutARightToMakeAnInstance) {
  const std::string sddl = ovl::platform::win::pipeSecurity({sidOf("S-1-5-18"), sidOf("S-1-5-21-1-2-3-1001")});
  EXPECT_EQ(sddl, "D:P(A;;0x120183;;;S-1-5-18)(A;;0x120183;;;S-1-5-21-1-2-3-1001)");
  // Wine opens a pipe for its one user whatever its access list says (Windows refuses
  // ERROR_ACCESS_DENIED): the check of the client's token in the server is what refuses there.
  EXPECT_EQ(0x120183u & FILE_CREATE_PIPE_INSTANCE, 0u);
}

// The owner check on the client's own token (through the pipe, as the server reads it) and on the
// process's token, for each way of being admitted and for a caller who is none of them.
TEST(AdminAccess, OnlyTheProgramsUserLocalSystemAndTheAdminGroupAreAdmitted) {
  const Sid stranger = sidOf("S-1-5-21-1111-2222-3333-1001");
  struct Case {
    const char* what;
    Sid own;
    const char* group;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"the program's own user", ovl::platform::win::callerSid(), nullptr, true},
      {"another user, no group", stranger, nullptr, false},
      {"another user, a group the caller is in (Everyone)", stranger, "S-1-1-0", true},
      {"another user, a group the caller is not in", stranger, "S-1-5-32-555", false},
      {"another user, a group named by name", stranger, "Everyone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ovl::com::AdminAccess access(c.own);
    if (c.group) {
      ASSERT_TRUE(access.setGroup(c.group));
    }
    Served s;
    const std::string name = pipeName("access");
    PipeServer server(name, {ovl::platform::win::callerSid()}, recording(s, &access));
    std::string why, answer;
    ASSERT_TRUE(server.start(why)) << why;
    DWORD error = 0;
    ASSERT_EQ(ovl::platform::win::callPipe(name, "who", 1000, 5000, answer, error), PipeCall::Done) << error;
    server.stop();
    ASSERT_EQ(s.admitted.size(), 1u);
    EXPECT_EQ(s.admitted[0], c.admitted) << "the client's token through the pipe";
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
    ovl::com::AdminCaller who;
    EXPECT_EQ(access.admits(token, who), c.admitted) << "the process's token";
    EXPECT_EQ(who.user, ovl::platform::win::sidText(ovl::platform::win::callerSid()));
    CloseHandle(token);
    EXPECT_FALSE(access.admitsCaller(who)) << "a thread that impersonates nobody has no caller";
  }
  ovl::com::AdminAccess access;
  for (const char* bad : {"no-such-group-here", "S-1-x", ""}) EXPECT_FALSE(access.setGroup(bad)) << bad;
}

// The message center's admin pipe with its desk: a caller who passes gets its call served, one who
// does not is refused with E_ACCESSDENIED and said once in the log, and nothing reaches the server.
TEST(AdminAccess, TheMessageCentersPipeServesOnlyWhomItAdmits) {
  std::FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  msgcenter::Log log(logFile);
  msgcenter::Server server(log, nullptr);
  std::string why;
  ASSERT_TRUE(server.listen(0, why)) << why;
  msgcenter::AdminDesk desk(server, log, false);
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "as the program's user" : "as another user");
    ovl::com::AdminAccess access(own ? ovl::platform::win::callerSid() : sidOf("S-1-5-21-1111-2222-3333-1001"));
    msgcenter::AdminEndpoint endpoint(desk, access, log);
    ASSERT_TRUE(endpoint.start(why)) << why;
    msgcenter::VoriAdmin admin;
    ASSERT_EQ(admin.connect(), S_OK);
    LONG n = -1;
    EXPECT_EQ(admin.pid(&n), own ? S_OK : E_ACCESSDENIED);
    EXPECT_EQ(n, own ? static_cast<LONG>(GetCurrentProcessId()) : 0);
    n = -1;
    EXPECT_EQ(admin.push("ZEL", 105, "x", &n), own ? S_OK : E_ACCESSDENIED);
    EXPECT_EQ(n, 0) << "no client is connected";
    EXPECT_EQ(admin.fault("", "stop-listening", "", &n), own ? HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) : E_ACCESSDENIED);
    endpoint.stop();
  }
  server.stop();
  log.flush(true);
  std::fflush(logFile);
  std::rewind(logFile);
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), logFile));
  std::fclose(logFile);
  const std::string user = ovl::platform::win::sidText(ovl::platform::win::callerSid());
  EXPECT_NE(text.find("admin call of user " + user + " (pid " + std::to_string(GetCurrentProcessId()) +
                      ") refused: only LocalSystem, this program's user and its admin group may make them"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("admin calls of user " + user + " refused (2 more like this in the last minute)"),
            std::string::npos)
      << text;
}

}  // namespace
