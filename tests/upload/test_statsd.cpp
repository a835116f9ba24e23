// ovl-statsd itself: bad input from the network, what it keeps across a restart, its admin
// interface and fault counting, `ovlctl statsd messages`, and its web page.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "peers/statsd/Page.h"
#include "tests/harness/loopback_client.h"
#include "tests/upload/statsd_fixture.h"
#include "upload/AES.h"

using ovltest::HttpResult;
using ovltest::httpRequest;

namespace {

// The one application the tests know: its id 12 and its 16-character key are repeated as literals
// wherever a test enciphers, so a change here must be made there too, or those posts get 400
// instead of 200.
const std::string kConfig = R"({"apps": [{"name": "M", "id": 12, "key": "0123456789abcdef"}]})";

// Both arguments are pasted in unescaped, which is enough for digits and hex; a quote or backslash
// in either would break the JSON.
std::string envelope(const std::string& appId, const std::string& data) {
  return R"({"data_version": "2.0", "app_id": ")" + appId + R"(", "data": ")" + data + "\"}";
}

// EXPECT rather than ASSERT, since an ASSERT returns without a value and so cannot stand in a
// function that returns one. After a failure the test goes on with whatever is in hex.
std::string encipher(const std::string& plain, const std::string& key) {
  AesCipher aes;
  std::string hex;
  EXPECT_TRUE(encryptMsg(aes, plain, hex, key));
  return hex;
}

class Statsd : public ovltest::StatsdTest {
 protected:
  HttpResult post(const std::string& body) { return httpRequest("POST", url() + "/v2/do", body); }
  // Counts the rows in the database itself, so a check on what was kept does not depend on what
  // the server says about it.
  int stored() { return db().count("messages"); }
};

// Spacing matters here: BadInputIsRefusedAndNothingStoredIsLost compares the stored message with
// this text byte for byte. It has no app_version, so tests that look for a version on the page
// build their own event.
const std::string kEvent = R"({"msg_type": "3", "app_name": "M", "timestamp": "1"})";

}  // namespace

TEST_F(Statsd, BadInputIsRefusedAndNothingStoredIsLost) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  // Each body is meant to fail for one reason only. Cutting two hex digits takes one whole byte
  // off the ciphertext, so what is left is still an even number of hex digits. The hundred nested
  // brackets are well-formed JSON, refused for their depth alone, and 2 << 20 is a body of 2 MiB.
  struct Case {
    std::string body;
    long status;
    const char* logged;
    int kept;  // messages stored by it (an envelope that does not decipher is kept for a look)
  } cases[] = {
      {"not json at all", 400, "body is not JSON", 0},
      {R"({"hello": "world"})", 400, "body is not an envelope", 0},
      {envelope("twelve", encipher(kEvent, "")), 400, "app_id is not a number", 0},
      {envelope("12", encipher(kEvent, "0123456789abcdef").substr(2)), 400, "data does not decipher", 1},
      {envelope("12", encipher(kEvent, "wrong key")), 400, "data does not decipher", 1},
      {std::string(2 << 20, 'x'), 413, "body over the limit", 0},
      {std::string(100, '[') + std::string(100, ']'), 400, "nesting too deep", 0},
  };
  // Starts at 1 for the good message posted above. The two envelopes that do not decipher bring it
  // to 3, and the good post after the loop makes 4 rows.
  int expected = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.body).status, c.status) << c.logged;
    // The log is written by another process and may arrive after the answer, so it is waited for
    // and not read once.
    EXPECT_TRUE(ovltest::waitFor([&] { return statsdErr().find(c.logged) != std::string::npos; })) << c.logged;
    expected += c.kept;
    EXPECT_EQ(stored(), expected) << c.logged;
  }
  // Still serving, and the first message is as it was.
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  auto rows = db().rows("SELECT deciphered, message FROM messages ORDER BY id");
  // An ASSERT, because front, back and rows[1] below need the rows to be there.
  ASSERT_EQ(rows.size(), static_cast<size_t>(expected + 1));
  EXPECT_EQ(rows.front(), (ovltest::SqliteReader::Row{"1", kEvent}));
  EXPECT_EQ(rows.back(), (ovltest::SqliteReader::Row{"1", kEvent}));
  // Row 1 is the envelope that lost its first byte, kept with no message: the database reader
  // gives that as empty text, while the admin interface below gives it as null.
  EXPECT_EQ(rows[1], (ovltest::SqliteReader::Row{"0", ""}));
  const auto list = messages(0);
  // The property tree keeps JSON values as text, so false and null are compared as strings.
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("deciphered"), "false");
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("message"), "null");
}

TEST_F(Statsd, WhatWasReceivedSurvivesARestart) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  stopStatsd();
  startStatsd(kConfig);
  // Posted without an envelope this time, so the second message is a bare one and can be told from
  // the first, which came before the restart.
  ASSERT_EQ(post(kEvent).status, 200);
  const auto list = messages(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().second.get<std::string>("id"), "1");
  EXPECT_EQ(list.front().second.get<std::string>("app_id"), "12");
  EXPECT_EQ(list.back().second.get<std::string>("bare"), "true");
  // The argument is an exclusive lower bound on the id: after 1 only message 2 is left, and after
  // 2 nothing. This also shows that numbering went on after the restart and did not begin again at
  // 1.
  EXPECT_EQ(messages(1).size(), 1u);
  EXPECT_EQ(messages(2).size(), 0u);
}

TEST_F(Statsd, AdminInterfaceIsOffUnlessAsked) {
  startStatsd(kConfig, false);
  // The answer is 404 and not 401: without the admin option these paths do not exist, whatever
  // token is sent.
  EXPECT_EQ(admin("GET", "/_admin/messages").status, 404);
  EXPECT_EQ(admin("POST", "/_admin/faults", R"({"status": 500})").status, 404);
  EXPECT_EQ(post(kEvent).status, 200);
}

TEST_F(Statsd, FaultHitsCountRequestsAfterSkipMatchingOnes) {
  startStatsd();
  // Of the four posts, the first is skipped, the second and third get 503, and the fourth finds
  // the count used up and gets 200. Were the HEAD requests counted, the first post would already
  // use up the skip or meet the fault.
  fault(R"({"path": "/v2/do", "method": "POST", "skip": 1, "count": 2, "status": 503})");
  std::vector<long> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(httpRequest("HEAD", url() + "/v2/do").status);  // another method: not counted
    got.push_back(post(kEvent).status);
  }
  got.push_back(post(kEvent).status);
  EXPECT_EQ(got, (std::vector<long>{200, 200, 200, 503, 200, 503, 200}));
  // Refused in turn: a fault with both a status and a delay, one with neither, a status that is no
  // HTTP status, and text that is not JSON.
  for (const char* bad : {R"({"status": 500, "delay_ms": 5})", R"({"path": "/v2/do"})", R"({"status": 42})", "nope"})
    EXPECT_EQ(admin("POST", "/_admin/faults", bad).status, 400) << bad;
}

TEST_F(Statsd, UnknownPathsAndStrategyTypes) {
  startStatsd();
  EXPECT_EQ(httpRequest("GET", url() + "/elsewhere").status, 404);
  EXPECT_EQ(httpRequest("GET", url() + "/v2/server_status?type=104").status, 400);
  // 4294967396 is 2^32 + 100, so a number cut to 32 bits would become 100, a type the server does
  // serve. The refusal shows that the range is checked before the value is narrowed.
  EXPECT_EQ(httpRequest("GET", url() + "/v2/server_status?type=4294967396").status, 400);
  // A known path with a method it does not take gives 405, unlike the 404 of an unknown path.
  EXPECT_EQ(httpRequest("GET", url() + "/v2/do").status, 405);
}

TEST_F(Statsd, CommandLineErrors) {
  // The first element spells out its type because the list's type is deduced from it; the plain
  // brace lists after it are then converted to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "nowhere"}, {"--config", root() + "/missing.json"}, {"--bogus"},
        // A reserve for root out of range, or as large as the bound it is taken from.
        {"--root-reserve", "100000", "--db", root() + "/statsd.db"},
        {"--root-reserve", "16384", "--db", root() + "/statsd.db"},
        {"--root-reserve", "4", "--max-connections", "4", "--db", root() + "/statsd.db"}}) {
    // No server is started through the fixture here: each command has to end by itself, with the
    // usage text on stderr.
    auto r = ovltest::run(ovltest::bin("ovl-statsd"), args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage: ovl-statsd"), std::string::npos);
  }
  // Well-formed JSON whose application has neither id nor key. A bad configuration ends with the
  // same status 2 as a bad option.
  ovltest::writeFile(root() + "/bad.json", R"({"apps": [{"name": "M"}]})");
  EXPECT_EQ(ovltest::run(ovltest::bin("ovl-statsd"), {"--config", root() + "/bad.json"}).status, 2);
}

TEST_F(Statsd, OvlctlPrintsEveryMessageOnALine) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  ASSERT_EQ(post(R"({"msg_type": "4", "app_name": "N"})").status, 200);
  // Refused with 400 but stored all the same, which is where the third line of the output comes
  // from.
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "wrong"))).status, 400);
  auto r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port())});
  ASSERT_EQ(r.status, 0) << r.err;
  // A bare message shows - for its app id, and one that did not decipher has an empty msg_type.
  // The messages are printed without the spaces that the posted JSON had after its colons and
  // commas.
  EXPECT_EQ(r.out,
            "1 app_id=12 msg_type=3 {\"msg_type\":\"3\",\"app_name\":\"M\",\"timestamp\":\"1\"}\n"
            "2 app_id=- msg_type=4 bare {\"msg_type\":\"4\",\"app_name\":\"N\"}\n"
            "3 app_id=12 msg_type= not-deciphered null\n");
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port()), "--after", "2"});
  EXPECT_EQ(r.out, "3 app_id=12 msg_type= not-deciphered null\n");
  // Without --port: the port of the service's server_url setting.
  setServerUrl(url());
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--after", "1"},  "", std::chrono::seconds(60),
                   {{"OVL_ROOT", root()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Output that begins with id 2 shows both that the right server was found and that --after left
  // message 1 out.
  EXPECT_EQ(r.out.substr(0, 2), "2 ");
  stopStatsd();
  // port() still gives the port of the server just stopped, so nothing answers there. That is
  // status 1, apart from the 2 that usage errors give.
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot ask 127.0.0.1:"), std::string::npos) << r.err;
}

namespace {

// One request on a connection of its own; the whole answer, headers and body, as it came.
std::string rawRequest(int port, const std::string& request) {
  ovltest::LoopbackClient c(port);
  // A failed connection or send gives an empty answer, which then fails the caller's check of the
  // status line.
  if (!c.connected() || !c.send(request)) return "";
  return c.receive(std::size_t{1} << 24);
}

// The page, with an extra header line (the admin token, say) when one is given.
std::string pageGet(int port, const std::string& header = "") {
  // The header is given without its line end, which is added here. With none, the last \r\n
  // directly makes the blank line that ends the request.
  return rawRequest(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              (header.empty() ? "" : header + "\r\n") + "\r\n");
}

std::string machineCell(int machine) {
  return "<td class=\"machine\"><a href=\"/machine/" + std::to_string(machine) + "\">machine " +
         std::to_string(machine) + "</a></td>";
}

// Name, version and id must be passed as they stand in the page, already escaped. The row is left
// open after the actions cell, so callers need not know the cells that follow it.
std::string appRow(const std::string& name, const std::string& version, const std::string& id, int events,
                   int actions, int machine = 1) {
  return "<tr class=\"app\"><td class=\"name\">" + name + "</td><td class=\"version\">" + version + "</td>" +
         machineCell(machine) + "<td class=\"id n\">" + id + "</td><td class=\"events n\">" + std::to_string(events) +
         "</td><td class=\"actions n\">" + std::to_string(actions) + "</td>";
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The tags looked for here cannot overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// The page shows applications by name and version with their counts, each machine's description
// and the last messages (to a request with the token), and every text that came in a message is
// shown as text.
TEST_F(Statsd, PageShowsWhatWasReceivedWithEveryTextEscaped) {
  startStatsd(kConfig);
  const std::string t = std::to_string(std::time(nullptr));
  const std::string event = R"({"msg_type": "3", "app_name": "M", "app_version": "1.0", "timestamp": ")" + t + "\"}";
  ASSERT_EQ(post(envelope("12", encipher(event, "0123456789abcdef"))).status, 200);
  // Markup is put in each place a reporter controls: the name, the version and an action's data.
  // In the raw literal, \" is JSON's own escape, so the version that arrives is 1"<b>.
  ASSERT_EQ(post(R"({"msg_type": "5", "app_name": "<script>alert(1)</script>", "app_version": "1\"<b>", )"
                 R"("timestamp": ")" + t + R"(", "actions": [)"
                 R"({"key": "K", "count": "1", "data": "</pre><script>document.title='x'</script>", "timestamp": ")" + t + R"("},)"
                 R"({"key": "K", "count": "1", "data": "b", "timestamp": ")" + t + R"("},)"
                 R"({"key": "K", "count": "1", "data": "c", "timestamp": ")" + t + R"("}]})")
                .status,
            200);
  // Two descriptions of one machine: only the newer one is its description.
  ASSERT_EQ(post(R"({"msg_type": "7", "app_name": "OVLService", "app_version": "3.0.0.0", "device_id": "dev-<i>1", )"
                 R"("ov_devid": "hw'1", "timestamp": "1", "metrics": {"os": "Older"}})")
                .status,
            200);
  // The newer description also has markup in the name of a metric, since names are shown on the
  // page as well as values.
  ASSERT_EQ(post(R"({"msg_type": "7", "app_name": "OVLService", "app_version": "3.0.0.1", "device_id": "dev-<i>1", )"
                 R"("ov_devid": "hw'1", "timestamp": ")" + t + R"(", "metrics": {"os": "Linux & more", "cpu_sum": "4", )"
                 R"("<b onclick=x>": "named"}})")
                .status,
            200);
  ASSERT_EQ(post(envelope("12", encipher(event, "wrong key"))).status, 400);

  // Sent with the token, because without it the page leaves out the texts whose escaping is
  // checked below.
  const std::string page = pageGet(pagePort(), authorization());
  // rfind from position 0 can match only at the very start, so a result of 0 means that the page
  // begins with this line.
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"), std::string::npos);
  // These four searches cover the whole page, its own markup included: a script, <b> or <i> added
  // to the page itself would fail them too.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b onclick"), std::string::npos);

  // Five are the two envelopes, the bare action report and the two machine descriptions; the
  // envelope that did not decipher counts as received.
  EXPECT_NE(page.find("<p id=\"summary\">5 messages received;"), std::string::npos);
  // Only reports count: the machine description and the message that did not decipher do not.
  EXPECT_EQ(occurrences(page, "<tr class=\"app\">"), 2u);
  EXPECT_NE(page.find(appRow("&lt;script&gt;alert(1)&lt;/script&gt;", "1&quot;&lt;b&gt;", "bare", 0, 3)),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(appRow("M", "1.0", "12", 1, 0)), std::string::npos) << page;
  EXPECT_NE(page.find("<figcaption>M 1.0 on machine 1</figcaption>"), std::string::npos);
  EXPECT_NE(page.find("<title>1 events from "), std::string::npos);
  // The three actions carry the same time stamp, so they are summed under one title.
  EXPECT_NE(page.find("<title>3 actions from "), std::string::npos);

  EXPECT_NE(page.find("<h3>machine 2: dev-&lt;i&gt;1</h3><p>hardware id hw&#39;1, service version 3.0.0.1"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"key\">metrics.os</td><td class=\"value\">Linux &amp; more</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"key\">metrics.&lt;b onclick=x&gt;</td><td class=\"value\">named</td>"),
            std::string::npos);
  // The machines' part is cut out because the older description still stands, rightly, in the list
  // of messages further down; a search of the whole page would find "Older" there.
  const std::size_t machines = page.find("<h2 id=\"machines\">"), last = page.find("<h2 id=\"messages\">");
  // If the machines heading is missing, its position is npos and this stops the test before substr
  // is called with it.
  ASSERT_LT(machines, last);
  const std::string machineSection = page.substr(machines, last - machines);
  EXPECT_EQ(occurrences(machineSection, "<section class=\"machine\">"), 1u);
  EXPECT_EQ(machineSection.find("Older"), std::string::npos);

  EXPECT_EQ(occurrences(page, "<tr class=\"message\">"), 5u);
  EXPECT_NE(page.find("<td class=\"machine\">-</td><td class=\"app n\">12</td><td class=\"type\">-</td>"
                      "<td class=\"state\">not deciphered</td>"),
            std::string::npos);
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;script&gt;document.title=&#39;x&#39;&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find(machineCell(1) + "<td class=\"app n\">12</td><td class=\"type\">event</td><td class=\"state\">deciphered</td>"
                      "<td class=\"text\"><pre>{&quot;msg_type&quot;: &quot;3&quot;, &quot;app_name&quot;: &quot;M&quot;"),
            std::string::npos);
  // The page's requests are not statistics traffic: the server's request table has only the posts.
  EXPECT_EQ(db().count("requests"), 5);
}

TEST_F(Statsd, PageIsOnItsOwnPortAndRefusesWhatItDoesNotServe) {
  startStatsd();
  EXPECT_NE(statsdOut().find("ovl-statsd: page on http://127.0.0.1:" + std::to_string(pagePort()) + "/\n"),
            std::string::npos)
      << statsdOut();
  EXPECT_NE(pagePort(), port());
  // This is also the single request that the last line of the test finds in the request table.
  EXPECT_EQ(httpRequest("GET", url() + "/").status, 404);  // the statistics port serves no page
  EXPECT_NE(pageGet(pagePort()).find("No application has reported yet."), std::string::npos);
  const std::string close = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // Each expected line ends after the code and a space, so the reason phrase is free to change.
  // The five-byte body gets 413 because the page takes no body at all, and /v2/do gets 404 because
  // it is a path of the statistics port.
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"a body", "POST / HTTP/1.1\r\n" + close + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 413 "},
      {"a big header", "GET / HTTP/1.1\r\n" + close + "X-Big: " + std::string(10000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"another path", "GET /v2/do HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 404 "},
      {"another method", "DELETE / HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 405 "},
      {"not HTTP", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) EXPECT_EQ(rawRequest(pagePort(), c.request).rfind(c.statusLine, 0), 0u) << c.what;
  const std::string head = rawRequest(pagePort(), "HEAD / HTTP/1.1\r\n" + close + "\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // HEAD gets the status line and headers of the page, without the page.
  EXPECT_EQ(head.find("<html"), std::string::npos);
  // Only the GET / sent to the statistics port is recorded; none of the requests to the page's
  // port left a row.
  EXPECT_EQ(db().count("requests"), 1);
}

TEST_F(Statsd, PageConnectionsAreBounded) {
  startStatsd();
  // Taken from the server's own defaults, so the test follows when the bound is changed.
  const std::size_t bound = statsd::PageServer::defaultLimits().maxConnections;
  std::vector<std::unique_ptr<ovltest::LoopbackClient>> held;
  for (std::size_t i = 0; i < bound; ++i) {
    held.push_back(std::make_unique<ovltest::LoopbackClient>(pagePort()));
    ASSERT_TRUE(held.back()->connected());
  }
  // Not asserted to connect: what matters is that the server closes it, as all the places are held
  // by connections that have sent nothing.
  ovltest::LoopbackClient over(pagePort());
  EXPECT_TRUE(over.closedByPeer());
  EXPECT_TRUE(ovltest::waitFor([&] { return statsdErr().find("page connection refused") != std::string::npos; }));
  // One of them served and closed makes room again.
  ASSERT_TRUE(held.front()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(held.front()->receive(std::size_t{1} << 24).rfind("HTTP/1.1 200 OK", 0), 0u);
  held.front().reset();
  // The server may notice the closed connection a little later, so new connections are tried until
  // one is served.
  EXPECT_TRUE(ovltest::waitFor([&] { return pageGet(pagePort()).rfind("HTTP/1.1 200 OK", 0) == 0; }));
}

// What the messages say (their texts, the machines' descriptions) is for the admin token's
// holders, or for all with --public-page; counts and applications are for anyone.
TEST_F(Statsd, PageShowsTextsOnlyWithTheTokenOrWhenPublic) {
  const std::string t = std::to_string(std::time(nullptr));
  // Each text to be hidden sits in a different place (an action's data, the device id, the
  // hardware id, a metric), so a leak can be traced to its source by name.
  const std::string actions = R"({"msg_type": "5", "app_name": "M", "app_version": "1.0", "timestamp": ")" + t +
                              R"(", "actions": [{"key": "K", "count": "1", "data": "action-secret", "timestamp": ")" +
                              t + R"("}]})";
  const std::string machine = R"({"msg_type": "7", "app_name": "OVLService", "app_version": "3.0.0.1", )"
                              R"("device_id": "device-secret", "ov_devid": "hw-secret", "timestamp": ")" + t +
                              R"(", "metrics": {"os": "os-secret"}})";
  struct Case {
    const char* what;
    bool publicPage;
    std::string header;  // sent with the request; the token is filled in for "TOKEN"
    const char* statusLine;
    bool texts;
  } cases[] = {
      {"no token", false, "", "HTTP/1.1 200 ", false},
      {"the token", false, "Authorization: Bearer TOKEN", "HTTP/1.1 200 ", true},
      {"a wrong token", false, "Authorization: Bearer " + std::string(64, '0'), "HTTP/1.1 401 ", false},
      {"another scheme", false, "Authorization: Basic YWRtaW46YWRtaW4=", "HTTP/1.1 401 ", false},
      {"public, no token", true, "", "HTTP/1.1 200 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is restarted for each case because --public-page is given at start. In the first
    // pass nothing is running yet, so stopping must be harmless then.
    stopStatsd();
    startStatsd("", true, c.publicPage ? std::vector<std::string>{"--public-page"} : std::vector<std::string>{});
    // The database outlives the restarts, so the two messages are posted in the first pass only;
    // posting them each time would break the counts of one action and two message rows below.
    if (db().count("messages") == 0) {
      ASSERT_EQ(post(actions).status, 200);
      ASSERT_EQ(post(machine).status, 200);
    }
    std::string header = c.header;
    // Filled in only now, after the start, because a token from an earlier start is no longer
    // accepted.
    if (const auto at = header.find("TOKEN"); at != std::string::npos) header.replace(at, 5, token());
    const std::string page = pageGet(pagePort(), header);
    EXPECT_EQ(page.rfind(c.statusLine, 0), 0u) << page.substr(0, 200);
    // Checked both ways: the texts must be absent where they are withheld and present where they
    // are allowed, so a page that never shows them fails too.
    for (const char* secret : {"action-secret", "device-secret", "hw-secret", "os-secret"})
      EXPECT_EQ(page.find(secret) != std::string::npos, c.texts) << secret;
    if (std::string(c.statusLine) != "HTTP/1.1 200 ") continue;
    // Counts and applications stay.
    EXPECT_NE(page.find(appRow("M", "1.0", "bare", 0, 1)), std::string::npos);
    EXPECT_EQ(occurrences(page, "<tr class=\"message\">"), 2u);
    // The notice stands on the page exactly when the texts are left out.
    EXPECT_EQ(page.find("Their device ids and descriptions are shown only") != std::string::npos, !c.texts);
  }
}
