// The statistics server's page in a real headless browser, after a real upload: the real
// OVLService reports what a trace client and a loopback client gave it to a real ovl-statsd, and
// the page that the browser builds names the applications with their counts, the machine by its
// device id with its description, and shows a reported "<script>" as text without running it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/system/service_fixture.h"

namespace {

using ovltest::bin;
using ovltest::waitFor;

const std::string kChromium = "/usr/bin/chromium";
constexpr auto kPass = std::chrono::seconds(150);  // the first pass comes a minute after the start
constexpr int kWidth = 1200, kHeight = 1500;

const std::string kConfig =
    R"({"apps": [{"name": "Sys", "id": 21, "start": true, "key": "S0123456789abcde"}, {"name": "M", "id": 22, "start": true}],)"
    R"( "post": {"start": true, "period": 60}, "time_offset": 0})";

// Base64 of <script>document.title='pwned'</script>
const std::string kScriptData = "PHNjcmlwdD5kb2N1bWVudC50aXRsZT0ncHduZWQnPC9zY3JpcHQ+";

std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

class PageBrowser : public ovltest::ServiceStatsdTest {
 protected:
  void SetUp() override {
    ServiceStatsdTest::SetUp();
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh)";
  }
  // The browser runs in the case's root, with a profile of its own there.
  ovltest::RunResult browser(std::vector<std::string> args) {
    std::vector<std::string> all{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--user-data-dir=" + root() + "/chromium", "--hide-scrollbars"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(pageUrl());
    return ovltest::run(kChromium, all, "", std::chrono::seconds(120), {{"HOME", root()}});
  }
  std::string appRow(const std::string& name, const std::string& version, const std::string& id, int events,
                     int actions) {
    return "<tr class=\"app\"><td class=\"name\">" + name + "</td><td class=\"version\">" + version +
           "</td><td class=\"id n\">" + id + "</td><td class=\"events n\">" + std::to_string(events) +
           "</td><td class=\"actions n\">" + std::to_string(actions) + "</td>";
  }
};

}  // namespace

TEST_F(PageBrowser, AfterARealUploadThePageShowsAppsCountsTheMachineAndScriptsAsText) {
  // A browser sends no token: the page shows the texts to all.
  startStatsd(kConfig, true, {"--public-page"});
  setServerUrl(url());
  install();
  startService();
  ASSERT_NO_FATAL_FAILURE(reportTicks(5));
  const std::string port = loopbackPort();
  ASSERT_EQ(ctl({"send", "--port", port, R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})"}).status, 0);
  ASSERT_EQ(ctl({"send", "--port", port, R"({"msg_type":11,"appid":"TQAA","log_type":3})"}).status, 0);
  ASSERT_EQ(ctl({"send", "--port", port,
                 R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":"VGFw","actdata":")" + kScriptData + "\"}"})
                .status,
            0);
  ASSERT_TRUE(waitFor(
      [&] {
        return db().count("actions") == 6 && db().scalar("SELECT count(*) FROM messages WHERE msg_type = '7'") == "1" &&
               db().scalar("SELECT count(*) FROM messages WHERE msg_type = '3'") == "2";
      },
      kPass))
      << log();
  const auto deviceId = db().scalar("SELECT json_extract(message, '$.device_id') FROM messages WHERE msg_type = '7'");
  const auto hardwareId = db().scalar("SELECT json_extract(message, '$.ov_devid') FROM messages WHERE msg_type = '7'");
  const auto os = db().scalar("SELECT json_extract(message, '$.metrics.os') FROM messages WHERE msg_type = '7'");
  const auto cpus = db().scalar("SELECT json_extract(message, '$.metrics.cpu_sum') FROM messages WHERE msg_type = '7'");
  ASSERT_TRUE(deviceId && hardwareId && os && cpus);
  ASSERT_FALSE(os->empty());

  const auto dom = browser({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The reported script did not run (it would have renamed the page) and is no element.
  EXPECT_NE(dom.out.find("<title>ovl-statsd</title>"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find("<script"), std::string::npos) << dom.out;
  // In the message as the service wrote it (its JSON writer sends "/" as "\/").
  EXPECT_NE(dom.out.find("&lt;script&gt;document.title='pwned'&lt;\\/script&gt;"), std::string::npos) << dom.out;
  // Applications by name and version, under the numeric ids of the strategy, with their counts.
  EXPECT_NE(dom.out.find(appRow("M", "", "22", 1, 1)), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(appRow("Sys", "1.0", "21", 1, 5)), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find("<td class=\"name\">OVLService</td>"), std::string::npos);  // a description, not a report
  EXPECT_NE(dom.out.find("<figcaption>Sys 1.0</figcaption>"), std::string::npos);
  EXPECT_NE(dom.out.find("<title>5 actions from "), std::string::npos);
  // The machine, by the device id the service posted, with the description it gave.
  // A root without a device id yet posts an empty one.
  EXPECT_NE(dom.out.find("<h3>" + (deviceId->empty() ? "(no device id)" : *deviceId) + "</h3><p>hardware id " +
                         *hardwareId + ", service version "),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td class=\"key\">metrics.os</td><td class=\"value\">" + *os + "</td>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td class=\"state\">deciphered</td>"), std::string::npos);

  const std::string shot = root() + "/page.png";
  const auto r = browser({"--screenshot=" + shot, "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = ovltest::readFile(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian(png, 16), static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(bigEndian(png, 20), static_cast<std::uint32_t>(kHeight));
  // The README's picture is made by this case: OVL_PAGE_SCREENSHOT=docs/statsd-page.png.
  if (const char* keep = std::getenv("OVL_PAGE_SCREENSHOT")) ovltest::writeFile(keep, png);
}
