// A local named pipe of one request and one answer per connection, each one message: the server
// lets only the SIDs it is given open it, holds its name from its start (nobody can have made it
// first, nor make a second instance), reads at most a bound of a request and hands the client's
// token to its handler; the client checks that the server's process is of a trusted user.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/windef.h"
#include "platform/win/core/owner.h"

namespace ovl::platform::win {

class PipeServer {
 public:
  struct Handlers {
    // The answer to a request. token is the client's (an identification token, closed afterwards),
    // pid its process. Called on the server's thread, one request at a time.
    std::function<std::string(const std::string& request, HANDLE token, DWORD pid)> serve;
    // A client refused before its request is served, and why: a request over the bound, one not
    // sent in time, a token that cannot be read.
    std::function<void(const std::string& why, DWORD pid)> refused;
  };
  struct Limits {
    std::size_t maxRequest = 128 * 1024;
    DWORD ioTimeoutMs = 5000;  // for the request to come, and for the client to take the answer
  };

  // name is the whole name, "\\.\pipe\NAME"; grantees the SIDs that may open it.
  PipeServer(std::string name, std::vector<Sid> grantees, Handlers handlers, Limits limits);
  PipeServer(std::string name, std::vector<Sid> grantees, Handlers handlers)
      : PipeServer(std::move(name), std::move(grantees), std::move(handlers), Limits()) {}
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Makes the pipe and starts serving it; false with why when the name is taken or it cannot be made.
  bool start(std::string& why);
  void stop();

 private:
  void run();
  void serveOne();
  // Waits for an overlapped call on the pipe; false on stop, time-out or failure (the call is then
  // cancelled). *n is the bytes it moved, error its status.
  bool finish(OVERLAPPED& ov, DWORD timeoutMs, DWORD* n, DWORD& error);

  const std::string name_;
  const std::vector<Sid> grantees_;
  const Handlers handlers_;
  const Limits limits_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = nullptr;
  HANDLE io_ = nullptr;
  std::thread thread_;
};

// The access list of the pipe as SDDL: GENERIC read and write for each grantee, nothing for others
// (no right to make another instance either).
std::string pipeSecurity(const std::vector<Sid>& grantees);

enum class PipeCall { Done, Missing, Refused, Untrusted, Failed };
// Sends request as one message to the pipe and reads its answer (at most maxAnswer bytes), waiting
// up to waitMs for a busy pipe. The server is identified, never impersonated, and must run as the
// caller's user or a machine account (Untrusted otherwise, nothing sent). error is the system's.
PipeCall callPipe(const std::string& name, const std::string& request, std::size_t maxAnswer, DWORD waitMs,
                  std::string& answer, DWORD& error);

}  // namespace ovl::platform::win
