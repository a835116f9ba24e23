// A fresh OVL_ROOT per case with the message-center log begun anew, and the log's text.
#pragma once
#include <string>

#include "core/msglog.h"
#include "tests/harness/ovltest.h"

class CoreTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    BXNClient::resetMsgLogForTest();
  }
  void TearDown() override {
    BXNClient::resetMsgLogForTest();
    RootTest::TearDown();
  }
  std::string logDir() const { return root() + "/ProgramData/Tavrin/BXN/2.0"; }
  std::string logText(const std::string& clientId = "") const {
    return ovltest::readFile(logDir() + "/" + BXNClient::msgLogFileName(clientId));
  }
};
