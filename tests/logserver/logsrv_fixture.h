// Shared pieces of the log server tests: a fresh root and service log per case, a recording owner,
// loopback clients.
#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logserver/Server.h"
#include "tests/harness/log_root_test.h"
#include "tests/harness/loopback_client.h"

namespace logsrvtest {

class LogTest : public ovltest::LogRootTest {
 protected:
  // Entries written at level 4 (their header line starts with "[4]").
  std::size_t errorCount() const {
    std::string l = log();
    return (l.rfind("[4]", 0) == 0 ? 1 : 0) + countIn(l, "\n[4]");
  }
  static std::size_t countIn(const std::string& l, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
  }
  // How often text occurs in the service log.
  std::size_t logCount(const std::string& text) const { return countIn(log(), text); }
};

// Records what the server hands over.
class RecordingOwner : public ZEL::ServerOwner {
 public:
  void pushMsgNode(std::string text, int socketNo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(text, socketNo);
    cond_.notify_all();
  }
  std::vector<std::pair<std::string, int>> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Waits until at least n items have arrived.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> textsOf(int socketNo) const {
    std::vector<std::string> out;
    for (const auto& [text, no] : items())
      if (no == socketNo) out.push_back(text);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::pair<std::string, int>> items_;
};

using Client = ovltest::LoopbackClient;
using ovltest::blockPort;

// A base port whose series base, base+2, ... base+2*(count-1) is free right now.
inline int freeSeries(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = ovltest::freePort();
    if (base + 2 * count > 65535) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      int fd = blockPort(base + 2 * i);
      ok = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (ok) return base;
  }
  return -1;
}

inline ZEL::ServerSettings settingsAt(int base) {
  ZEL::ServerSettings s;
  s.basePort = static_cast<uint16_t>(base);
  return s;
}

}  // namespace logsrvtest
