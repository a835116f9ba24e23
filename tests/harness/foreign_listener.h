// A listener on 127.0.0.1:port run by another user (nobody), as whoever grabs a free port on a
// shared machine would be one. It counts the connections it accepts and the bytes it receives, and
// writes `greeting` to every connection when it accepts it and again whenever bytes arrive (so a
// client that logs in is answered); told so, it closes each connection right after the greeting. It
// ends by itself after its lifetime. Needs root.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tests/harness/ovltest.h"

namespace ovltest {

class ForeignListener {
 public:
  // dir: a folder for the listener's files, made here and given to nobody; every folder above it
  // must let nobody pass.
  enum class After { kKeepOpen, kClose };
  ForeignListener(const std::string& dir, int port, const std::string& greeting, After after = After::kKeepOpen,
                  std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Whether it listens (waits up to 20 s); false when it could not bind the port.
  bool listening();
  int accepted() const;
  std::size_t bytesReceived() const;
  // Everything it received, in order.
  std::string received() const;
  // Ends it and waits until the port is free again.
  void stop();
  std::string err() const { return process_ ? process_->err() : std::string(); }

 private:
  std::string dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace ovltest
