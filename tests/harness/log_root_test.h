// Fixture for cases that run the service log in this process: a fresh root, and a log that
// starts afresh with each case (the log holds its folder and file for the whole process).
#pragma once
#include <string>

#include "servicelog/servicelog_test.h"
#include "tests/harness/ovltest.h"

namespace ovltest {

class LogRootTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    resetServiceLogForTest();
  }
  void TearDown() override {
    resetServiceLogForTest();
    RootTest::TearDown();
  }

  std::string log() const { return readFile(serviceLog()); }
  bool logContains(const std::string& piece) const { return log().find(piece) != std::string::npos; }
  // Entries of this level whose message line is exactly message.
  int logCount(int level, const std::string& message) const { return entriesStartingWith(level, message + "\r\n"); }
  bool logHas(int level, const std::string& message) const { return logCount(level, message) > 0; }
  // Whether an entry of this level has a message line starting with start.
  bool logHasPrefix(int level, const std::string& start) const { return entriesStartingWith(level, start) > 0; }

 private:
  // Entries of this level whose message (the line after the header) starts with text.
  int entriesStartingWith(int level, const std::string& text) const {
    const std::string l = log();
    const std::string tag = "[" + std::to_string(level) + "]";
    int n = 0;
    for (size_t pos = l.find(tag); pos != std::string::npos; pos = l.find(tag, pos + 1)) {
      size_t eol = l.find("\r\n", pos);
      if (eol != std::string::npos && l.compare(eol + 2, text.size(), text) == 0) ++n;
    }
    return n;
  }
};

}  // namespace ovltest
