// The system-information documents, and the two posts driven against a real ovl-statsd with the
// machine answered by a fixture file (or by this machine, for the live cases).
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "sysinfo/SysInfoDocument.h"
#include "sysinfo/SysProbe.h"
#include "tests/harness/registry_values.h"
#include "tests/sysinfo/wmi_fixture.h"
#include "tests/upload/statsd_fixture.h"
#include "upload/SysInfoPost.h"

using namespace ZEL;

namespace {

// The checksum computed another way: SHA-1 words in decimal.
std::string referenceChecksum(const std::string& text) {
  // Five big-endian 32-bit words, each written in decimal without padding or separator. For "abc"
  // the digest starts a9 99 3e 36, so the text starts with 2845392438.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  // The top byte is made unsigned before its shift: a byte of 0x80 or more moved up 24 bits would
  // not fit a signed int, and the word could come out negative.
  for (int w = 0; w < 5; ++w)
    out += std::to_string((static_cast<unsigned>(d[4 * w]) << 24) | (d[4 * w + 1] << 16) | (d[4 * w + 2] << 8) | d[4 * w + 3]);
  return out;
}

// Needs no server: the documents are built from structs filled in by hand, and the log root serves
// the one check of a logged error.
class SysInfoDocuments : public ovltest::LogRootTest {
 protected:
  OvProtocol p;
};

// Memory and disk sizes go up a unit from 1024: 512 stays in MB, 1024 becomes 1GB, and 4095 / 1024
// is written out in full as 3.9990234375. Total memory keeps nine significant digits, so 8071 /
// 1024 = 7.8818359375 ends as 7.88183594. The same 2395 MHz reads 2.40GHz as a frequency but
// 2.39GHz in the summary; both texts go into posted documents, so neither may be changed to match
// the other.
TEST_F(SysInfoDocuments, NumberForms) {
  EXPECT_EQ(videoMemoryText(4095), "3.9990234375GB");
  EXPECT_EQ(videoMemoryText(512), "512MB");
  EXPECT_EQ(videoMemoryText(1024), "1GB");
  EXPECT_EQ(diskSizeText(1863), "1.8193359375TB");
  EXPECT_EQ(diskSizeText(931), "931GB");
  EXPECT_EQ(cpuFrequencyText(2395), "2.40GHz");
  EXPECT_EQ(cpuSummary("X", 2395), "X 2.39GHz");
  EXPECT_EQ(cpuFrequencyText(3401), "3.40GHz");
  EXPECT_EQ(totalMemText(8071), "7.88183594 GB");
  EXPECT_EQ(totalMemText(16384), "16 GB");
}

// The fixed digits for "abc" pin the format itself, and the reference function then covers a
// longer text. Empty text has to be checked by itself: it gives an empty checksum, where the
// reference function would give the digits of the empty digest.
TEST_F(SysInfoDocuments, Checksum) {
  EXPECT_EQ(sysInfoChecksum("abc"), "28453924381191608682312463499320185585722630932637");
  EXPECT_EQ(sysInfoChecksum(""), "");
  const std::string doc = p.buildMem("8 GB") + p.buildCpu(CpuInfo{"X", "Y", 4, 8, 2395});
  EXPECT_EQ(sysInfoChecksum(doc), referenceChecksum(doc));
}

TEST_F(SysInfoDocuments, DocumentsAndTheMessage) {
  SysInfo info;
  info.os = "Windows";
  info.language = "中文";
  info.language_id = 2052;
  info.timezone = 8;
  const std::string metrics = p.buildMetrics(info);
  EXPECT_NE(metrics.find("    \"language\": \"\\u4E2D\\u6587\",\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("    \"language_id\": \"2052\",\n    \"timezone\": \"8\"\n}\n"), std::string::npos) << metrics;

  VideoCardInfo v{4095, 32, 60, 1920, 1080, "显卡", "C", "P", "D"};
  const std::string video = p.buildVideoCard(v);
  EXPECT_EQ(video, "{\n    \"name\": \"显卡\",\n    \"manufacturer\": \"C\",\n    \"chipset\": \"P\",\n    \"dac_type\": \"D\",\n"
                   "    \"memory\": \"3.9990234375GB\",\n    \"frequency\": \"60Hz\",\n    \"resolution\": \"1920x1080\",\n"
                   "    \"pixelbits\": \"32\"\n}\n");
  const std::string disk = p.buildDiskDrive(DiskDriveInfo{"M", "A/B", "S1", 1863});
  EXPECT_EQ(p.buildCpu(CpuInfo{"处理器", "M", 6, 12, 3401}),
            "{\n    \"name\": \"处理器\",\n    \"manufacturer\": \"M\",\n    \"physicalcores\": \"6\",\n"
            "    \"logicalcores\": \"12\",\n    \"frequency\": \"3.40GHz\"\n}\n");
  EXPECT_EQ(disk, "{\n    \"sn\": \"S1\",\n    \"manufacturer\": \"M\",\n    \"model\": \"A\\/B\",\n    \"size\": \"1.8193359375TB\"\n}\n");

  std::string message = p.buildHeader(UploadHeader{7, "OVLService", "3.0.0.1", "1700000000", "dev"});
  message = p.addSysInfo("metrics", metrics, message);
  message = p.addSysInfo("videocard", video, message);
  // Raw in the document, escaped once in the message.
  EXPECT_NE(message.find("\"name\": \"\\u663E\\u5361\""), std::string::npos) << message;
  // A member already there is replaced where it stands.
  message = p.addSysInfo("metrics", p.buildMem("1 GB"), message);
  const auto tree = ovltest::parseJson(message);
  std::vector<std::string> keys;
  for (const auto& m : tree) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_type", "app_name", "app_version", "device_id", "ov_devid", "timestamp",
                                            "metrics", "videocard"}));
  EXPECT_EQ(tree.get<std::string>("metrics.total_mem"), "1 GB");

  EXPECT_EQ(p.addSysInfo("mem", p.buildMem("1 GB"), "not json"), "");
  EXPECT_TRUE(logHasPrefix(4, "Add SysInfo Error:"));
}

class SysInfoPost : public ovltest::StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    database = std::make_unique<OvDatabase>(root() + "/trace.db");
  }
  void TearDown() override {
    database.reset();
    StatsdTest::TearDown();
  }
  SysInfoPoster poster(HttpClient& http, SysInfoPostLimits limits = {}) {
    return SysInfoPoster(http, p, database.get(), limits);
  }
  std::vector<ovltest::SqliteReader::Row> localInfo() {
    return ovltest::SqliteReader(root() + "/trace.db").rows("SELECT devid, checksum FROM LocalInfoTbl");
  }
  int posts() {
    auto rows = db().rows("SELECT count(*) FROM requests WHERE method = 'POST' AND target = '/v2/do'");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
  // The start post in a poster of its own, as each start of the service makes one.
  void start(HttpClient& http) {
    SysInfoPoster s(http, p, database.get());
    s.strategyFetchEnded();
    testing::internal::CaptureStdout();
    s.PostSysInfoAtStart();
    testing::internal::GetCapturedStdout();
  }
  SysInfoAssembly assemble() {
    SysInfoPoster s(http_dummy(), p, database.get());
    testing::internal::CaptureStdout();
    SysInfoAssembly a = s.assembleAtStart();
    testing::internal::GetCapturedStdout();
    return a;
  }
  // The APP and KEY strategies from the server, applied to the protocol as the first fetch does.
  void fetchAppAndKeys(HttpClient& http) {
    for (int type : {100, 101}) {
      std::string reply, message, doc;
      ASSERT_TRUE(http.get(http.strategyEndpoint() + OvProtocol::strategyQuery(type), reply));
      ASSERT_TRUE(p.parseGetReply(message, reply) && p.decryptMsg(message, doc, ""));
      ASSERT_TRUE(type == 100 ? p.parseAppStrategy(doc) : p.parseKeyStrategy(doc));
    }
  }
  HttpClient& http_dummy() {
    if (!dummy) dummy = std::make_unique<HttpClient>(setting());
    return *dummy;
  }

  OvProtocol p;
  std::unique_ptr<OvDatabase> database;
  std::unique_ptr<HttpClient> dummy;
};

// Two messages built at different moments differ in their time stamp; giving both the same one
// lets the rest be compared byte for byte. The pattern expects the writer's layout, with one blank
// after the colon and the digits in quotes.
std::string withTimestamp(const std::string& message, const std::string& timestamp) {
  return std::regex_replace(message, std::regex("\"timestamp\": \"[0-9]+\""), "\"timestamp\": \"" + timestamp + "\"");
}

TEST_F(SysInfoPost, FirstStartPostsSecondDoesNotAChangedMachinePostsAgain) {
  startStatsd();
  HKEY zel = nullptr;  // the product's key, as an installed service has it
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &zel, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(zel);
  ovltest::writeFixture(root(), ovltest::windowsMachine("1920x1080"));
  HttpClient http(setting());
  start(http);
  auto rows = db().rows("SELECT msg_type, bare, message FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 1u) << log();
  EXPECT_EQ(rows[0][0], "7");
  const SysInfoAssembly a = assemble();
  const std::string timestamp = ovltest::parseJson(rows[0][2]).get<std::string>("timestamp");
  EXPECT_EQ(rows[0][2], withTimestamp(a.message, timestamp));
  std::vector<std::string> keys;
  for (const auto& m : ovltest::parseJson(rows[0][2])) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_type", "app_name", "app_version", "device_id", "ov_devid", "timestamp",
                                            "metrics", "mem", "videocard", "diskdrive", "cpu"}));
  EXPECT_EQ(a.checksum, sysInfoChecksum(a.metrics + a.videocard + a.diskdrive + a.cpu + a.mem));
  EXPECT_EQ(a.cpu, "{\n    \"name\": \"Contoso CPU\",\n    \"manufacturer\": \"GenuineContoso\",\n"
                   "    \"physicalcores\": \"4\",\n    \"logicalcores\": \"8\",\n    \"frequency\": \"2.40GHz\"\n}\n");
  // A first start has no device id yet: one is made, kept in the registry and carried by the post.
  const auto guid = ovltest::regString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "guid");
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << *guid;
  EXPECT_EQ(ovltest::parseJson(rows[0][2]).get<std::string>("device_id"), *guid);
  EXPECT_EQ(localInfo(), (std::vector<ovltest::SqliteReader::Row>{{*guid, a.checksum}}));
  EXPECT_TRUE(logHas(2, "Read device info failed"));  // no row yet
  EXPECT_TRUE(logHas(2, "Post system information successful."));

  start(http);
  EXPECT_TRUE(logHas(2, "Read device info successful"));
  EXPECT_EQ(db().rows("SELECT id FROM messages").size(), 1u);
  EXPECT_TRUE(logHas(2, "Don't post system information."));

  ovltest::writeFixture(root(), ovltest::windowsMachine("1280x1024"));
  start(http);
  rows = db().rows("SELECT message FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ovltest::parseJson(rows[1][0]).get<std::string>("metrics.resolution"), "1280x1024");
  // The row now holds the changed machine's checksum, so the start after it posts nothing.
  const std::string changed = assemble().checksum;
  EXPECT_NE(changed, a.checksum);
  EXPECT_EQ(localInfo(), (std::vector<ovltest::SqliteReader::Row>{{*guid, changed}}));
  EXPECT_EQ(logCount(2, "Post system information successful."), 2);
  start(http);
  EXPECT_EQ(db().rows("SELECT id FROM messages").size(), 2u);
  EXPECT_EQ(logCount(2, "Don't post system information."), 2);
}

TEST_F(SysInfoPost, ServerErrorThenSuccessfulRetry) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  // Only the first POST is answered with 500. Two requests but one message then show that the
  // retry carried the post through.
  fault(R"({"path": "/v2/do", "method": "POST", "count": 1, "status": 500})");
  HttpClient http(setting());
  start(http);
  EXPECT_EQ(posts(), 2);
  EXPECT_EQ(db().rows("SELECT id FROM messages").size(), 1u);
  const auto rows = localInfo();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], assemble().checksum);
  EXPECT_TRUE(logHas(2, "Post system information successful."));
  // A failed try that a later one makes good is not logged as a failure of the post.
  EXPECT_FALSE(logHas(4, "Post system information failed."));
}

TEST_F(SysInfoPost, StopEndsTheRetryWaitAtOnce) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  // More failures than the test can use up, so no retry can succeed by chance.
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100, "status": 500})");
  HttpClient http(setting());
  SysInfoPoster s(http, p, database.get());  // the full 60-second wait
  s.strategyFetchEnded();
  // Set on the poster's thread and polled from this one, hence atomic.
  std::atomic<bool> done{false};
  testing::internal::CaptureStdout();
  std::thread t([&] {
    s.PostSysInfoAtStart();
    done = true;
  });
  // The first post and the first retry failed: it now waits.
  ASSERT_TRUE(ovltest::waitFor([&] { return posts() == 2; }, std::chrono::seconds(30)));
  // The wait has to be interruptible, or a stopping service would hang for up to a minute. The 30
  // seconds allowed below are half of the full wait, so simply sitting it out would fail the test.
  s.stop();
  // Well within the 60-second wait.
  EXPECT_TRUE(ovltest::waitFor([&] { return done.load(); }, std::chrono::seconds(30)));
  // Joined before the capture is closed, so that the thread no longer writes to the output.
  t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(posts(), 2);
  // With nothing stored, the next start finds no matching checksum and tries again.
  EXPECT_TRUE(localInfo().empty());
  EXPECT_TRUE(logHas(4, "Post system information failed."));
}

TEST_F(SysInfoPost, EveryRetryFailsAndNothingIsStored) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100, "status": 500})");
  HttpClient http(setting());
  // Three retries after the first post make the four requests expected below; the wait of 1 ms
  // keeps the test short.
  SysInfoPoster s = poster(http, SysInfoPostLimits{3, std::chrono::milliseconds(1)});
  s.strategyFetchEnded();
  testing::internal::CaptureStdout();
  s.PostSysInfoAtStart();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(posts(), 4);
  EXPECT_TRUE(localInfo().empty());
  EXPECT_TRUE(logHas(4, "Post system information failed."));
}

// The message is wrapped only once the first strategy fetch is over, so it goes out under the
// service's own id and key instead of bare.
TEST_F(SysInfoPost, WrapsAfterTheFirstStrategyFetch) {
  startStatsd(R"({"apps": [{"name": "OVLService", "id": 20, "start": true, "key": "0123456789abcdef"}]})");
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  HttpClient http(setting());
  SysInfoPoster s(http, p, database.get());
  testing::internal::CaptureStdout();
  std::thread t([&] { s.PostSysInfoAtStart(); });
  ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "Read device info failed"); }));
  EXPECT_EQ(posts(), 0);
  fetchAppAndKeys(http);
  s.strategyFetchEnded();
  t.join();
  testing::internal::GetCapturedStdout();
  auto rows = db().rows("SELECT app_id, bare, deciphered, msg_type FROM messages");
  EXPECT_EQ(rows, (std::vector<ovltest::SqliteReader::Row>{{"20", "0", "1", "7"}}));
}

// A request pushed before the first strategy fetch has ended waits for it, as the post at start
// does, and so goes out under the service's id and key; and with a device id, though nothing has
// collected one yet. A stop ends the wait: nothing is posted.
TEST_F(SysInfoPost, APostOnRequestWaitsForTheFirstFetchAndCarriesADeviceId) {
  startStatsd(R"({"apps": [{"name": "OVLService", "id": 20, "start": true, "key": "0123456789abcdef"}]})");
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  HKEY zel = nullptr;  // the product's key, as an installed service has it
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &zel, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(zel);
  HttpClient http(setting());
  {
    SysInfoPoster stopped(http, p, database.get());
    std::thread t([&] { stopped.PostSysInfo(); });
    stopped.stop();
    t.join();
    EXPECT_TRUE(logHas(4, "Post system information failed."));
  }
  SysInfoPoster s(http, p, database.get());
  testing::internal::CaptureStdout();
  std::thread t([&] { s.PostSysInfo(); });
  EXPECT_FALSE(ovltest::waitFor([&] { return posts() > 0; }, std::chrono::milliseconds(500)))
      << "posted before the strategies were fetched";
  fetchAppAndKeys(http);
  s.strategyFetchEnded();
  t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(db().rows("SELECT app_id, bare, deciphered, msg_type FROM messages"),
            (std::vector<ovltest::SqliteReader::Row>{{"20", "0", "1", "7"}}));
  const auto guid = ovltest::regString(HKEY_LOCAL_MACHINE, kZelKeyPath, "guid");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->size(), 36u);
  EXPECT_EQ(db().rows("SELECT json_extract(message, '$.device_id') FROM messages"),
            (std::vector<ovltest::SqliteReader::Row>{{*guid}}));
  EXPECT_TRUE(localInfo().empty()) << "the post on request keeps no checksum";
}

// Every retry is wrapped afresh, under the strategies of its moment: the first post and the first
// retry go out under a key the server does not know, the next key arrives while the poster waits,
// and the retry after the wait is enciphered under the service's id with it.
TEST_F(SysInfoPost, EachRetryIsWrappedAgainUnderTheKeyItFinds) {
  const std::string key = "N123456789abcdef";
  startStatsd(R"({"apps": [{"name": "OVLService", "id": 20, "start": true, "key": ")" + key + R"("}]})");
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  ASSERT_TRUE(p.parseAppStrategy(R"({"msg_type": 100, "products": [{"id": 20, "name": "OVLService", "start": 1}]})"));
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 20, "value": "O123456789abcdef"}]})"));
  HttpClient http(setting());
  SysInfoPoster s = poster(http, SysInfoPostLimits{3, std::chrono::milliseconds(3000)});
  s.strategyFetchEnded();
  testing::internal::CaptureStdout();
  std::thread t([&] { s.PostSysInfoAtStart(); });
  // The server keeps a message it cannot decipher, and refuses it.
  EXPECT_TRUE(ovltest::waitFor([&] { return db().count("messages") == 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 20, "value": ")" + key + R"("}]})"));
  t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(db().rows("SELECT app_id, bare, deciphered, msg_type FROM messages ORDER BY id"),
            (std::vector<ovltest::SqliteReader::Row>{{"20", "0", "0", ""}, {"20", "0", "0", ""}, {"20", "0", "1", "7"}}));
  EXPECT_EQ(localInfo().size(), 1u);
  EXPECT_TRUE(logHas(2, "Post system information successful."));
}

TEST_F(SysInfoPost, PostOnRequest) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  HttpClient http(setting());
  start(http);
  SysInfoPoster s(http, p, database.get());
  s.strategyFetchEnded();
  testing::internal::CaptureStdout();
  s.PostSysInfo();
  testing::internal::GetCapturedStdout();
  auto rows = db().rows("SELECT message FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& m : ovltest::parseJson(rows[1][0])) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_type", "app_name", "app_version", "device_id", "ov_devid", "timestamp",
                                            "metrics", "videocard", "diskdrive", "cpu"}));
  EXPECT_EQ(ovltest::parseJson(rows[1][0]).get<std::string>("metrics.cpu_sum"), "Contoso CPU 2.39GHz");
  EXPECT_EQ(localInfo().size(), 1u);

  stopStatsd();
  s.PostSysInfo();
  EXPECT_TRUE(logHas(4, "Post system information failed."));
}

// The expected OS version, read independently of the code under test. Empty when the file or the
// entry is missing, in which case the caller skips its check.
std::string prettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME=". The size check below keeps a lone quote from making
      // size() - 2 wrap around.
      std::string v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  return {};
}

// No fixture: this machine describes itself, the same way on two runs.
TEST_F(SysInfoPost, LiveDescriptionIsTrueAndStable) {
  // Only checksum and metrics are compared between the two runs, since the whole message also
  // carries the time. A value that varies from run to run, such as free memory, would break this
  // and make every start post.
  const SysInfoAssembly first = assemble();
  const SysInfoAssembly second = assemble();
  EXPECT_EQ(first.checksum, second.checksum);
  EXPECT_EQ(first.metrics, second.metrics);
  const auto metrics = ovltest::parseJson(first.metrics);
  EXPECT_EQ(metrics.get<std::string>("os"), "Linux");
  if (!prettyName().empty()) {
    EXPECT_EQ(metrics.get<std::string>("os_version"), prettyName());
  }
  EXPECT_EQ(metrics.get<std::string>("os_edition"), "");
  EXPECT_NE(metrics.get<std::string>("cpu_sum"), "-");
  EXPECT_NE(metrics.get<std::string>("total_mem"), "-");
  // The expected width is that of the test's own build, taken from its pointer size.
  EXPECT_EQ(metrics.get<std::string>("sysbits"), sizeof(void*) == 8 ? "64" : "32");
  const auto message = ovltest::parseJson(first.message);
  EXPECT_EQ(message.get<std::string>("msg_type"), "7");
  EXPECT_EQ(message.get<std::string>("app_name"), "OVLService");
  EXPECT_TRUE(message.get_child_optional("cpu"));
  EXPECT_TRUE(logHas(2, "Get SysInfo by wmi."));
}

}  // namespace
