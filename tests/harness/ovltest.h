// Test harness: a fresh OVL_ROOT per case, and real programs of the build run as processes.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ovltest {

// build/bin of this build.
std::string binDir();
std::string bin(const std::string& program);

// Acting as another user. The build may lie in a folder that other users cannot enter (a clone in
// root's home, 0700), so a program of the build that another user runs is run from a copy, with the
// libraries it loads from its own folder, in a folder of /tmp that every user can enter. That folder
// is made on first use and removed when this process ends.
inline const std::string kSetpriv = "/usr/bin/setpriv";
// The arguments of kSetpriv that run command as user (a name or a number) in the user's own group
// (nogroup for nobody) and no other; every argument naming a program of build/bin names its copy.
std::vector<std::string> asUser(const std::string& user, const std::vector<std::string>& command);
// The copy of build/bin/program that every user can reach.
std::string reachableBin(const std::string& program);

std::string readFile(const std::string& path);
// Every path under dir (files and folders, relative to it), sorted: to see that a program wrote nothing.
std::vector<std::string> treeOf(const std::string& dir);
void writeFile(const std::string& path, const std::string& data);

// Polls pred every 20 ms until it holds or timeout passes; returns its last value.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The status a parent sees for a process that called exit(code): its low byte here, the whole
// number on Windows.
int exitStatusOf(int code);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A socket listening on a free port of 127.0.0.1, and that port; -1 when none could be had.
int listenLoopback(int backlog, std::uint16_t& port);

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after timeout), with optional standard input.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::map<std::string, std::string>& env = {});

// A program started in the background; stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Sends a signal; returns false if the process is gone.
  bool signal(int sig);
  // Waits for the exit; returns the status (or 128+signal), -1 on timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, wait, SIGKILL; returns the status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outPath_, errPath_;
};

// Fixture: every case gets a fresh OVL_ROOT (and APPDATA/TEMP inside it), removed afterwards.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& root() const { return root_; }
  // The service's data folder and files under this root.
  std::string dataFolder() const;
  std::string serviceLog() const;
  std::string traceDb() const;

 private:
  std::string root_;
  bool inDeathTest_ = false;  // set up again in a death test's own process (Windows)
};

}  // namespace ovltest
