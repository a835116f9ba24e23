// The statistics server's page in a real headless browser, after a real upload: the real
// OVLService reports what a trace client and a loopback client gave it to a real ovl-statsd, and
// the page that the browser builds names the applications with their counts, the machine by its
// device id with its description, and shows a reported "<script>" as text without running it.
// Then two machines' enciphered posts and a refused one: the page shows them apart, and the refusal
// with its reason. Each case keeps its screenshot in the build tree's test-output folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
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
  // The browser runs in the case's root, with a profile of its own there, and reaches for nothing
  // but the page. Its sandbox cannot start as root.
  ovltest::RunResult browser(std::vector<std::string> args, const std::string& path = "") {
    std::vector<std::string> all{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 "--user-data-dir=" + root() + "/chromium", "--hide-scrollbars"};
    if (::geteuid() == 0) all.push_back("--no-sandbox");
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(pageUrl() + path);
    return ovltest::run(kChromium, all, "", std::chrono::seconds(120), {{"HOME", root()}});
  }
  // A screenshot of the page, kept in the build tree as test-output/PageBrowser/NAME.png; its bytes.
  std::string screenshot(const std::string& name, const std::string& path = "") {
    const std::string dir = ovltest::binDir() + "/../test-output/PageBrowser";
    std::filesystem::create_directories(dir);
    const std::string shot = dir + "/" + name + ".png";
    std::filesystem::remove(shot);
    const auto r =
        browser({"--screenshot=" + shot, "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight)},
                path);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string png = ovltest::readFile(shot);
    EXPECT_GT(png.size(), 24u);
    if (png.size() <= 24) return png;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian(png, 16), static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(bigEndian(png, 20), static_cast<std::uint32_t>(kHeight));
    return png;
  }
  std::string appRow(const std::string& name, const std::string& version, const std::string& id, int events,
                     int actions) {
    return "<tr class=\"app\"><td class=\"name\">" + name + "</td><td class=\"version\">" + version +
           "</td><td class=\"machine\"><a href=\"/machine/1\">machine 1</a></td><td class=\"id n\">" + id +
           "</td><td class=\"events n\">" + std::to_string(events) +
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
  EXPECT_NE(dom.out.find("<figcaption>Sys 1.0 on machine 1</figcaption>"), std::string::npos);
  EXPECT_NE(dom.out.find("<title>5 actions from "), std::string::npos);
  // The machine, by the device id the service posted, with the description it gave.
  // A root without a device id yet posts an empty one.
  EXPECT_NE(dom.out.find("<h3>machine 1: " + (deviceId->empty() ? "(no device id)" : *deviceId) + "</h3><p>hardware id " +
                         *hardwareId + ", service version "),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td class=\"key\">metrics.os</td><td class=\"value\">" + *os + "</td>"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td class=\"state\">deciphered</td>"), std::string::npos);

  const std::string png = screenshot("AfterARealUpload");
  // The README's picture is made by this case: OVL_PAGE_SCREENSHOT=docs/statsd-page.png.
  if (const char* keep = std::getenv("OVL_PAGE_SCREENSHOT")) ovltest::writeFile(keep, png);
}

namespace {

const std::string kKey = "S0123456789abcde";

// A message of app 21 from the machine device, enciphered as the service posts it; a machine
// description says which machine it is.
std::string machinePost(const std::string& type, const std::string& app, const std::string& device, int actions = 0) {
  const std::string extra = type == "7" ? R"(, "metrics": {"os": "Linux on )" + device + "\"}" : "";
  return ovltest::envelopeOf(
      "21", ovltest::machineMessage(type, app, device, std::to_string(std::time(nullptr) - 600), actions, extra), kKey);
}

}  // namespace

// Two machines report the same application and a third post is refused: the page the browser
// builds has a row for the application on each machine, each machine's description under its
// number, and the refusal with its reason; the page of one machine shows only its own.
TEST_F(PageBrowser, TwoMachinesShowApartAndARefusedPostWithItsReason) {
  startStatsd(kConfig, true, {"--public-page"});
  const std::string upload = url() + "/v2/do";
  for (const auto& body : {machinePost("7", "OVLService", "desk-one"), machinePost("3", "Sys", "desk-one"),
                           machinePost("7", "OVLService", "desk-two"), machinePost("3", "Sys", "desk-two"),
                           machinePost("5", "Sys", "desk-two", 3)})
    ASSERT_EQ(ovltest::httpRequest("POST", upload, body).status, 200);
  ASSERT_EQ(ovltest::httpRequest("POST", upload, R"({"data_version": "2.0", "app_id": "21", "data": "nothex"})").status,
            400);

  const auto dom = browser({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& d = dom.out;
  auto row = [](int machine, int events, int actions) {
    const std::string m = std::to_string(machine);
    return "<tr class=\"app\"><td class=\"name\">Sys</td><td class=\"version\">1.0</td><td class=\"machine\">"
           "<a href=\"/machine/" + m + "\">machine " + m + "</a></td><td class=\"id n\">21</td><td class=\"events n\">" +
           std::to_string(events) + "</td><td class=\"actions n\">" + std::to_string(actions) + "</td>";
  };
  EXPECT_NE(d.find(row(1, 1, 0)), std::string::npos) << d;
  EXPECT_NE(d.find(row(2, 1, 3)), std::string::npos) << d;
  EXPECT_NE(d.find("<h3>machine 1: desk-one</h3>"), std::string::npos);
  EXPECT_NE(d.find("<h3>machine 2: desk-two</h3>"), std::string::npos);
  EXPECT_NE(d.find("<td class=\"value\">Linux on desk-two</td>"), std::string::npos);
  EXPECT_NE(d.find("<td class=\"status n\">400</td><td class=\"reason\">data does not decipher (message 6, app 21)</td>"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("<td class=\"type\">machine description</td>"), std::string::npos);
  EXPECT_NE(d.find("<td class=\"type\">action</td>"), std::string::npos);
  screenshot("TwoMachinesAndARefusedPost");

  const auto second = browser({"--dump-dom"}, "machine/2");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("<h1>ovl-statsd: machine 2</h1>"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("<h3>machine 2: desk-two</h3>"), std::string::npos);
  EXPECT_EQ(second.out.find("desk-one"), std::string::npos);
  EXPECT_EQ(second.out.find("<tr class=\"refused\">"), std::string::npos);
  screenshot("OneMachine", "machine/2");
}
