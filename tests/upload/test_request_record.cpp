// The record of failed requests that ovlctl status reads: what it writes to the service's key, how
// often, and how it reads back. The record is given its clock, so that "within the same second" is
// exact here.
#include <string>

#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "upload/RequestRecord.h"

namespace {

using ZEL::RequestKind;
using ZEL::RequestRecord;

class RequestRecordTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The service's key exists once the service ran; the record goes into it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::string value(const char* name) {
    return ovltest::regString(HKEY_LOCAL_MACHINE, kZelKeyPath, name).value_or("(none)");
  }
};

}  // namespace

TEST_F(RequestRecordTest, FailuresWithinASecondAreWrittenOnceAndTheRestWithTheNextRequest) {
  RequestRecord record;
  EXPECT_EQ(value(RequestRecord::kFailedPostsValue), "0") << "the counts since the start begin at 0";
  record.failed(RequestKind::Post, 500, "", 1000);
  EXPECT_EQ(value(RequestRecord::kFailedPostsValue), "1");
  EXPECT_EQ(value(RequestRecord::kLastFailedValue), "1000 post 500 ");
  // A server failing everything at once: the machine hive is not written again within the second.
  for (int i = 0; i < 50; ++i) record.failed(RequestKind::StrategyFetch, 0, "Couldn't connect to server", 1000);
  EXPECT_EQ(value(RequestRecord::kFailedFetchesValue), "0");
  EXPECT_EQ(value(RequestRecord::kLastFailedValue), "1000 post 500 ");
  // The next request, a second later, writes what waited.
  record.succeeded(RequestKind::Probe, 1001);
  EXPECT_EQ(value(RequestRecord::kFailedFetchesValue), "50");
  EXPECT_EQ(value(RequestRecord::kLastFailedValue), "1000 strategy 0 Couldn't connect to server");
  // A success within the same second as the write leaves nothing behind that the end must write.
  record.failed(RequestKind::Probe, 503, "", 1001);
  EXPECT_EQ(value(RequestRecord::kFailedProbesValue), "0") << "written at 1001 already";
  const auto read = RequestRecord::read();
  EXPECT_EQ(read.posts, 1);
  EXPECT_EQ(read.fetches, 50);
  EXPECT_EQ(read.probes, 0);
  ASSERT_TRUE(read.last.has_value());
  EXPECT_EQ(read.last->kind, RequestKind::StrategyFetch);
  EXPECT_EQ(read.last->time, 1000);
  EXPECT_EQ(read.last->status, 0);
  EXPECT_EQ(read.last->detail, "Couldn't connect to server");
}

TEST_F(RequestRecordTest, WhatWaitsIsWrittenAtTheEnd) {
  {
    RequestRecord record;
    record.failed(RequestKind::Post, 500, "", 2000);
    record.failed(RequestKind::Probe, 502, "", 2000);
    EXPECT_EQ(value(RequestRecord::kFailedProbesValue), "0");
  }
  EXPECT_EQ(value(RequestRecord::kFailedPostsValue), "1");
  EXPECT_EQ(value(RequestRecord::kFailedProbesValue), "1");
  EXPECT_EQ(value(RequestRecord::kLastFailedValue), "2000 probe 502 ");
  // A new start begins the counts anew and keeps the last failure.
  RequestRecord next;
  EXPECT_EQ(value(RequestRecord::kFailedPostsValue), "0");
  EXPECT_EQ(RequestRecord::read().last->status, 502);
}

TEST_F(RequestRecordTest, DetailsAreOneBoundedLineAndBadValuesReadAsNone) {
  {
    RequestRecord record;
    record.failed(RequestKind::Post, 0, "a\nb\rc" + std::string(1000, 'x'), 3000);
  }
  const std::string last = value(RequestRecord::kLastFailedValue);
  EXPECT_EQ(last.rfind("3000 post 0 a?b?c", 0), 0u) << last;
  EXPECT_EQ(last.size(), std::string("3000 post 0 ").size() + RequestRecord::kMaxDetail);
  // What the reader does not understand is no failure, and no count.
  for (const char* bad : {"", "x post 0 a", "3000 nonsense 0 a", "3000 post 1000 a", "3000 post 0"}) {
    Regkey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(RequestRecord::kLastFailedValue, bad), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(RequestRecord::kFailedPostsValue, "-4"), ERROR_SUCCESS);
    const auto read = RequestRecord::read();
    EXPECT_FALSE(read.last.has_value()) << bad;
    EXPECT_EQ(read.posts, 0);
  }
}
