// ovl-statsd's page over plain HTTP: applications apart by machine, the page of a machine, the
// filters of its query (and the 400 of each bad one), refused posts kept within their bounds,
// local time, the CSV and JSON exports, and /metrics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "peers/statsd/Metrics.h"
#include "peers/statsd/Store.h"
#include "tests/upload/statsd_fixture.h"

using ovltest::HttpResult;
using ovltest::httpRequest;

namespace {

const std::string kKey = "0123456789abcdef";
const std::string kConfig = R"({"apps": [{"name": "M", "id": 12, "key": ")" + kKey + R"("}]})";

std::string now(std::int64_t delta = 0) { return std::to_string(std::time(nullptr) + delta); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using ovltest::machineMessage;
std::string report(const std::string& type, const std::string& app, const std::string& device,
                   const std::string& timestamp, int actions = 0) {
  return machineMessage(type, app, device, timestamp, actions);
}

class StatsdPage : public ovltest::StatsdTest {
 protected:
  HttpResult post(const std::string& body) { return httpRequest("POST", url() + "/v2/do", body); }
  // The message enciphered with app 12's key, in its envelope.
  HttpResult postEnciphered(const std::string& plain, const std::string& key = kKey) {
    return post(ovltest::envelopeOf("12", plain, key));
  }
  std::string metrics() {
    const HttpResult r = pageFetch("/metrics");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  std::string metric(const std::string& series) {
    const std::string m = metrics();
    const std::size_t at = m.find("\n" + series + " ");
    if (at == std::string::npos) return "(none)";
    const std::size_t start = at + series.size() + 2;
    return m.substr(start, m.find('\n', start) - start);
  }
};

std::string appRow(const std::string& name, int machine, int events, int actions) {
  const std::string m = std::to_string(machine);
  return "<tr class=\"app\"><td class=\"name\">" + name + "</td><td class=\"version\">1.0</td><td class=\"machine\">"
         "<a href=\"/machine/" + m + "\">machine " + m + "</a></td><td class=\"id n\">12</td><td class=\"events n\">" +
         std::to_string(events) + "</td><td class=\"actions n\">" + std::to_string(actions) + "</td>";
}

}  // namespace

// Two machines' reports of one application are two rows, each machine has a page of its own, and
// a machine is known by its number: its device id is for the token's holders.
TEST_F(StatsdPage, EachMachineHasItsRowsAndItsPage) {
  startStatsd(kConfig);
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-alpha", now())).status, 200);
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-beta", now())).status, 200);
  ASSERT_EQ(postEnciphered(report("5", "M", "dev-beta", now(), 2)).status, 200);

  const HttpResult all = pageFetch("/");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(occurrences(all.body, "<tr class=\"app\">"), 2u) << all.body;
  EXPECT_NE(all.body.find(appRow("M", 1, 1, 0)), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(appRow("M", 2, 1, 2)), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("<figcaption>M 1.0 on machine 2</figcaption>"), std::string::npos);
  EXPECT_EQ(all.body.find("dev-alpha"), std::string::npos);
  EXPECT_NE(pageFetch("/", true).body.find("<td class=\"device\">dev-alpha</td>"), std::string::npos);

  const HttpResult second = pageFetch("/machine/2");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("<h1>ovl-statsd: machine 2</h1>"), std::string::npos);
  EXPECT_EQ(occurrences(second.body, "<tr class=\"app\">"), 1u);
  EXPECT_NE(second.body.find(appRow("M", 2, 1, 2)), std::string::npos) << second.body;
  EXPECT_EQ(occurrences(second.body, "<tr class=\"message\">"), 2u);
  // Its links keep the page's filter.
  EXPECT_NE(pageFetch("/machine/2?type=action")
                .body.find("<a href=\"/machine/2?type=action\">machine 2</a></td><td class=\"id n\">12</td>"
                           "<td class=\"events n\">0</td><td class=\"actions n\">2</td>"),
            std::string::npos);

  for (const char* path : {"/machine/3", "/machine/0", "/machine/x", "/machine/"})
    EXPECT_EQ(pageFetch(path).status, 404) << path;
  EXPECT_EQ(pageFetch("/machine/2?machine=1").status, 400);
}

// Every filter narrows what each view shows, and every bad value is a 400 that says what is wrong.
TEST_F(StatsdPage, FiltersNarrowEveryViewAndBadValuesAreRefused) {
  startStatsd(kConfig);
  const std::int64_t t = std::time(nullptr);
  const std::string old = std::to_string(t - 7200), recent = std::to_string(t - 60);
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-a", old)).status, 200);     // machine 1
  ASSERT_EQ(postEnciphered(report("4", "N", "dev-a", recent)).status, 200);  // machine 1
  ASSERT_EQ(postEnciphered(report("5", "M", "dev-b", recent, 2)).status, 200);  // machine 2
  ASSERT_EQ(postEnciphered(report("7", "OVLService", "dev-a", recent)).status, 200);
  char hourAgo[32];
  const std::time_t h = static_cast<std::time_t>(t - 3600);
  std::tm tm{};
  gmtime_r(&h, &tm);
  std::strftime(hourAgo, sizeof hourAgo, "%Y-%m-%dT%H:%M:%S", &tm);

  struct Case {
    std::string query;
    std::size_t apps, messages;
  } cases[] = {
      {"", 3, 4},
      {"?app=M", 2, 2},
      {"?app=%4D", 2, 2},  // percent-encoded
      {"?app=N", 1, 1},
      {"?app=Nobody", 0, 0},
      {"?machine=2", 1, 1},
      {"?machine=3", 0, 0},
      {"?type=event", 2, 2},
      {"?type=action", 1, 1},
      {"?type=machine", 0, 1},
      {"?from=" + std::to_string(t - 3600), 2, 4},  // reports by their stamp, messages as received
      {"?from=" + std::string(hourAgo), 2, 4},
      {"?to=" + std::to_string(t - 3600), 1, 0},
      {"?app=M&machine=1&type=event", 1, 1},
      {"?app=&machine=&type=&from=&to=&tz=", 3, 4},  // a form's empty fields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResult r = pageFetch("/" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(occurrences(r.body, "<tr class=\"app\">"), c.apps);
    EXPECT_EQ(occurrences(r.body, "<tr class=\"message\">"), c.messages);
  }

  struct Bad {
    std::string query, reply;
  } bad[] = {
      {"machine=0", "machine must be a machine's number (1 or more)"},
      {"machine=x", "machine must be a machine's number (1 or more)"},
      {"machine=99999999999999999999", "machine must be a machine's number (1 or more)"},
      {"type=start", "type must be event, action or machine"},
      {"from=abc", "from must be seconds since 1970, or YYYY-MM-DD with an optional THH:MM[:SS], from 1970 to 2199"},
      {"from=-1", "from must be seconds since 1970"},
      {"from=1969-12-31", "from must be"},
      {"to=2200-01-01T00:00", "to must be"},
      {"from=2026-02-29", "from must be"},
      {"from=2026-01-01T24:00", "from must be"},
      {"from=7258118400", "from must be"},
      {"from=10&to=5", "from must be before to"},
      {"from=10&to=10", "from must be before to"},
      {"tz=mars", "tz must be utc or local"},
      {"app=" + std::string(300, 'a'), "app is longer than 256 bytes"},
      {"app=%0A", "app holds a control character"},
      {"app=M&app=N", "app is given twice"},
      {"app=%G1", "bad percent-encoding in the query"},
      {"app=%4", "bad percent-encoding in the query"},
      {"colour=red", "unknown parameter 'colour' (app, machine, type, from, to, tz)"},
      {"view=apps", "unknown parameter 'view'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    const HttpResult r = pageFetch("/?" + b.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind(b.reply, 0), 0u) << r.body;
    EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u);
  }
  EXPECT_EQ(pageFetch("/export.csv?app=M").body, "view must be apps, machines, refused or messages\n");
  EXPECT_EQ(pageFetch("/export.json?view=everything").status, 400);
  EXPECT_EQ(pageFetch("/machine/1?type=x").status, 400);
}

// The plot's axis ends now, not a fixed number of slices after the first report; times show in UTC
// or in the server's own time zone, and a time in the query is read in the zone it names.
TEST_F(StatsdPage, TheAxisEndsNowAndTimesShowInUtcOrLocalTime) {
  // Three hours east of UTC, and no summer time.
  startStatsd(kConfig, true, {}, {{"TZ", "XYZ-3"}});
  const std::int64_t t = std::time(nullptr) - 3600;
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-a", std::to_string(t))).status, 200);
  auto textOf = [](std::int64_t when, const char* format) {
    const std::time_t tt = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf);
  };

  const HttpResult utc = pageFetch("/");
  ASSERT_EQ(utc.status, 200);
  const std::size_t made = utc.body.find("page made at ");
  ASSERT_NE(made, std::string::npos);
  const std::string madeAt = utc.body.substr(made + 13, 19);
  EXPECT_NE(utc.body.find("text-anchor=\"end\">" + madeAt + "</text>"), std::string::npos) << utc.body;
  EXPECT_NE(utc.body.find("<td class=\"first\">" + textOf(t, "%Y-%m-%d %H:%M:%S") + "</td>"), std::string::npos);
  EXPECT_NE(utc.body.find("<th>First report (UTC)</th>"), std::string::npos);

  const HttpResult local = pageFetch("/?tz=local");
  ASSERT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("<td class=\"first\">" + textOf(t + 3 * 3600, "%Y-%m-%d %H:%M:%S") + " +0300</td>"),
            std::string::npos)
      << local.body;
  EXPECT_NE(local.body.find("<th>First report (local time)</th>"), std::string::npos);
  EXPECT_NE(local.body.find("<option value=\"local\" selected>local time (+0300)</option>"), std::string::npos);
  // The report's own second, written in local time, takes it in; the next one leaves it out.
  const std::string at = textOf(t + 3 * 3600, "%Y-%m-%dT%H:%M:%S"), after = textOf(t + 3 * 3600 + 1, "%Y-%m-%dT%H:%M:%S");
  EXPECT_EQ(occurrences(pageFetch("/?tz=local&from=" + at).body, "<tr class=\"app\">"), 1u);
  EXPECT_EQ(occurrences(pageFetch("/?tz=local&from=" + after).body, "<tr class=\"app\">"), 0u);
  EXPECT_EQ(occurrences(pageFetch("/?from=" + at).body, "<tr class=\"app\">"), 0u);  // that is 3 h later in UTC
  // The form gives the filter back as it reads it.
  EXPECT_NE(pageFetch("/?tz=local&from=" + at).body.find("name=\"from\" size=\"18\" value=\"" + at + "\""),
            std::string::npos);
}

// Refused posts show with the reason of their refusal; what is kept of them is bounded in size and
// in rate, and what is not kept is counted.
TEST_F(StatsdPage, RefusedPostsShowWithTheirReasonWithinTheirBounds) {
  startStatsd(kConfig);
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-a", now()), "wrong key 012345").status, 400);
  ASSERT_EQ(post(R"({"msg_type": "3", "app_name": "M", "timestamp": "99999999999"})").status, 400);
  const HttpResult page = pageFetch("/");
  EXPECT_EQ(occurrences(page.body, "<tr class=\"refused\">"), 2u) << page.body;
  EXPECT_NE(page.body.find("<td class=\"status n\">400</td><td class=\"reason\">data does not decipher (message 1, app 12)"
                           "</td>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td class=\"reason\">timestamp out of range (0 to 7258118399)</td>"), std::string::npos);
  EXPECT_EQ(page.body.find("99999999999"), std::string::npos);  // the body is for the token's holders
  EXPECT_NE(pageFetch("/", true).body.find("&quot;timestamp&quot;: &quot;99999999999&quot;"), std::string::npos);

  // Far more refusals than a minute's budget, each body far longer than what is kept of it.
  const std::string junk = "<" + std::string(4000, 'j');
  for (int i = 0; i < 70; ++i) ASSERT_EQ(post(junk).status, 400);
  EXPECT_EQ(db().count("refused"), 60);
  EXPECT_EQ(db().scalar("SELECT max(length(body)) FROM refused"), "512");
  EXPECT_EQ(db().scalar("SELECT max(body_bytes) FROM refused"), "4001");
  EXPECT_EQ(metric("ovl_statsd_posts_refused_total{reason=\"not_json\"}"), "70");
  EXPECT_EQ(metric("ovl_statsd_refused_posts_not_kept_total"), "12");
  EXPECT_TRUE(ovltest::waitFor([&] {
    return statsdErr().find("a refused post is not kept for the page: over the budget of a minute") != std::string::npos;
  }));
  // Only the time range applies to them.
  EXPECT_EQ(occurrences(pageFetch("/?to=" + now(-3600)).body, "<tr class=\"refused\">"), 0u);
  EXPECT_EQ(occurrences(pageFetch("/?from=" + now(-3600)).body, "<tr class=\"refused\">"), 20u);
}

// The exports give the rows of a view as its table shows them: CSV that no spreadsheet takes for a
// formula, JSON that reads back to the very texts, and without the token nothing the page hides.
TEST_F(StatsdPage, ExportsGiveTheViewSafelyQuotedAndEscaped) {
  startStatsd(kConfig);
  const std::string names[] = {"=HYPERLINK(\\\"http://x\\\")", "+1", "-2+3", "@SUM(A1)", "a,b\\\"c\\nd", "\\tTab",
                               "ctl\\u0001", "plain"};
  const std::string plain[] = {"=HYPERLINK(\"http://x\")", "+1", "-2+3", "@SUM(A1)", "a,b\"c\nd", "\tTab",
                               std::string("ctl\x01"), "plain"};
  for (const std::string& n : names)
    ASSERT_EQ(post(R"({"msg_type": "3", "app_name": ")" + n + R"(", "device_id": "dev-secret", "timestamp": ")" + now() +
                   "\"}")
                  .status,
              200);

  const HttpResult csv = pageFetch("/export.csv?view=apps&type=event");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
  EXPECT_EQ(csv.body.rfind("application,version,machine,numeric_id,events,actions,first_report,first_report_unix,"
                           "last_report,last_report_unix\r\n",
                           0),
            0u)
      << csv.body;
  for (const char* field : {"\"'=HYPERLINK(\"\"http://x\"\")\",\"\",1,,1,0,", "\"'+1\"", "\"'-2+3\"", "\"'@SUM(A1)\"",
                            "\"a,b\"\"c\nd\"", "\"'\tTab\"", "\"plain\",\"\",1,,1,0,"})
    EXPECT_NE(csv.body.find(std::string("\r\n") + field), std::string::npos) << field << "\n" << csv.body;
  EXPECT_EQ(occurrences(csv.body, "\r\n"), 9u);  // the header and a line a row, the newline inside quotes apart

  const HttpResult json = pageFetch("/export.json?view=apps");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, "application/json");
  const auto doc = ovltest::parseJson(json.body);
  EXPECT_EQ(doc.get<std::string>("view"), "apps");
  std::vector<std::string> got;
  for (const auto& [_, row] : doc.get_child("rows")) got.push_back(row.get<std::string>("application"));
  std::vector<std::string> want(std::begin(plain), std::end(plain));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(json.body.find("\"ctl\\u0001\""), std::string::npos);

  // What the page hides stays out of the exports; the token shows it.
  for (const char* view : {"machines", "messages"}) {
    for (const char* kind : {"csv", "json"}) {
      const std::string path = std::string("/export.") + kind + "?view=" + view;
      SCOPED_TRACE(path);
      const HttpResult open = pageFetch(path), token = pageFetch(path, true);
      ASSERT_EQ(open.status, 200);
      EXPECT_EQ(open.body.find("dev-secret"), std::string::npos);
      EXPECT_NE(token.body.find("dev-secret"), std::string::npos);
    }
  }
  EXPECT_EQ(occurrences(pageFetch("/export.csv?view=messages").body, "\r\n"), 9u);
  EXPECT_EQ(occurrences(pageFetch("/export.csv?view=messages&app=plain").body, "\r\n"), 2u);
  // Texts are cut as on the page, and say how long they were.
  const std::string big = R"({"msg_type": "3", "app_name": "big", "data": ")" + std::string(6000, 'x') + "\"}";
  ASSERT_EQ(post(big).status, 200);
  const auto newest = ovltest::parseJson(pageFetch("/export.json?view=messages&app=big", true).body).get_child("rows");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest.front().second.get<std::string>("message"), big.substr(0, 4096));
  EXPECT_EQ(newest.front().second.get<std::size_t>("message_bytes"), big.size());
  EXPECT_NE(pageFetch("/?app=big", true).body.find("\n... " + std::to_string(big.size() - 4096) + " bytes more</pre>"),
            std::string::npos);
  // The page's links to them carry its filter.
  EXPECT_NE(pageFetch("/?app=-2%2B3&tz=local").body.find("href=\"/export.csv?view=apps&amp;app=-2%2B3&amp;tz=local\""),
            std::string::npos);
}

// /metrics counts what was stored by type, what was refused by reason, and how long the store took,
// in the text format a scraper reads.
TEST_F(StatsdPage, MetricsCountMessagesRefusalsAndStoreTime) {
  startStatsd(kConfig, true, {"--max-body", "1024"});
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-a", now())).status, 200);
  ASSERT_EQ(postEnciphered(report("4", "M", "dev-a", now())).status, 200);
  ASSERT_EQ(post(report("5", "M", "dev-a", now(), 1)).status, 200);
  ASSERT_EQ(post(report("7", "OVLService", "dev-a", now())).status, 200);
  ASSERT_EQ(post(report("9", "M", "dev-a", now())).status, 200);
  ASSERT_EQ(postEnciphered(report("3", "M", "dev-a", now()), "wrong key 012345").status, 400);
  ASSERT_EQ(post("not json").status, 400);
  ASSERT_EQ(post("{}").status, 400);
  ASSERT_EQ(post(R"({"app_id": "x", "data": "00"})").status, 400);
  ASSERT_EQ(post(R"({"msg_type": "x"})").status, 400);
  ASSERT_EQ(post(std::string(2000, ' ')).status, 413);
  ASSERT_EQ(httpRequest("GET", url() + "/nowhere").status, 404);  // no post: not counted
  ASSERT_EQ(pageFetch("/").status, 200);

  const HttpResult r = pageFetch("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
  struct Want {
    const char* series;
    const char* value;
  } want[] = {
      {"ovl_statsd_messages_received_total{type=\"event\"}", "2"},
      {"ovl_statsd_messages_received_total{type=\"action\"}", "1"},
      {"ovl_statsd_messages_received_total{type=\"machine_description\"}", "1"},
      {"ovl_statsd_messages_received_total{type=\"other\"}", "1"},
      {"ovl_statsd_messages_received_total{type=\"unreadable\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"not_deciphered\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"not_json\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"not_envelope\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"bad_app_id\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"bad_number\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"too_large\"}", "1"},
      {"ovl_statsd_posts_refused_total{reason=\"other\"}", "0"},
  };
  for (const Want& w : want) EXPECT_EQ(metric(w.series), w.value) << w.series;
  for (const char* family : {"ovl_statsd_messages_received_total counter", "ovl_statsd_posts_refused_total counter",
                             "ovl_statsd_refused_posts_not_kept_total counter", "ovl_statsd_store_seconds histogram"}) {
    const std::string name = std::string(family).substr(0, std::string(family).find(' '));
    EXPECT_NE(r.body.find("# HELP " + name + " "), std::string::npos) << name;
    EXPECT_NE(r.body.find("# TYPE " + std::string(family) + "\n"), std::string::npos) << family;
  }
  // Every write was timed: 12 requests, one after the other, each recorded with its status and its
  // message in one transaction, and 6 refused posts.
  EXPECT_EQ(metric("ovl_statsd_store_seconds_count{op=\"write\"}"), "18");
  EXPECT_EQ(metric("ovl_statsd_store_seconds_bucket{op=\"write\",le=\"+Inf\"}"), "18");
  EXPECT_NE(metric("ovl_statsd_store_seconds_count{op=\"read\"}"), "0");
  // Each line a comment or a sample, buckets never falling.
  const std::regex sample(R"(^[a-z_]+(\{[a-z]+="[^"\\\n]*"(,[a-z]+="[^"\\\n]*")*\})? -?[0-9.e+-]+$)");
  std::istringstream lines(r.body);
  std::string line;
  long previous = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("# ", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    if (line.rfind("ovl_statsd_store_seconds_bucket{op=\"write\"", 0) == 0) {
      const long v = std::stol(line.substr(line.rfind(' ') + 1));
      EXPECT_GE(v, previous) << line;
      previous = v;
    }
  }
  EXPECT_EQ(r.body.back(), '\n');
}

// The store itself: refused posts within their row bound (the oldest go, with a line that counts
// them), and a file of an older version, whose messages had no machines, gets them at its opening.
TEST(StatsdStore, RefusedRowsAreBoundedAndOlderFilesGetTheirMachines) {
  const std::string dir = ::testing::TempDir() + "/statsd-store-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  {
    statsd::StoreBounds bounds;
    bounds.refusedRows = 10;
    bounds.refusedText = 7;
    statsd::SqliteStore store(bounds);
    std::string error;
    ASSERT_TRUE(store.open(dir + "/refused.db", error)) << error;
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 25; ++i) {
      statsd::RefusedRecord r;
      r.status = 400;
      r.reason = "r" + std::to_string(i) + " and more words";
      r.code = "other";
      r.body = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // cut between two characters, never inside one
      ASSERT_TRUE(store.addRefused(i, r));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<statsd::RefusedRecord> kept;
    ASSERT_TRUE(store.refusedPosts({}, 100, kept));
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 10u);
    EXPECT_EQ(kept.front().reason, "r25 and");
    EXPECT_EQ(kept.front().id, 25);
    EXPECT_EQ(kept.front().body, "\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_NE(err.find("ovl-statsd: store bound: deleted the 2 oldest refused posts, to keep at most 10\n"),
              std::string::npos)
        << err;
  }
  {
    ovltest::SqliteWriter w(dir + "/old.db");
    ASSERT_TRUE(w.exec(
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, request_id INTEGER, received INTEGER, app_id INTEGER,"
        " bare INTEGER, deciphered INTEGER, msg_type TEXT, envelope TEXT, message TEXT);"
        "INSERT INTO messages(received, bare, deciphered, msg_type, envelope, message) VALUES"
        " (1, 1, 0, '3', 'x', '{\"msg_type\": \"3\", \"app_name\": \"M\", \"device_id\": \"b\", \"timestamp\": \"5\"}'),"
        " (1, 1, 0, '3', 'x', '{\"msg_type\": \"3\", \"app_name\": \"M\", \"device_id\": \"a\", \"timestamp\": \"5\"}'),"
        " (1, 1, 0, '3', 'x', '{\"msg_type\": \"3\", \"app_name\": \"M\", \"device_id\": \"b\", \"timestamp\": \"6\"}'),"
        " (1, 0, 0, '', 'not json', NULL);"));
  }
  statsd::SqliteStore store;
  std::string error;
  ASSERT_TRUE(store.open(dir + "/old.db", error)) << error;
  std::vector<statsd::AppSummary> apps;
  ASSERT_TRUE(store.appSummaries({}, 10, apps));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].machine, 1);  // "b", the first device id in the file
  EXPECT_EQ(apps[0].events, 2);
  EXPECT_EQ(apps[1].machine, 2);
  std::vector<statsd::MachineSummary> machines;
  ASSERT_TRUE(store.machineSummaries({}, 10, machines));
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].deviceId, "b");
  EXPECT_EQ(machines[1].deviceId, "a");
  std::filesystem::remove_all(dir);
}

// A minute's budget of kept refusals: all of it at once, then one more for each sixtieth of a minute.
TEST(StatsdRefusalBudget, KeepsAMinutesWorthAndRefillsAsTimeGoes) {
  statsd::RefusalBudget budget(60);
  const auto t0 = statsd::RefusalBudget::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(budget.take(t0)) << i;
  EXPECT_FALSE(budget.take(t0));
  EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(budget.take(t0 + std::chrono::milliseconds(1100)));
  EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(1100)));
  // A clock that goes back gives nothing.
  EXPECT_FALSE(budget.take(t0));
  // Never more than a minute's worth, however long it waited.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(budget.take(t0 + std::chrono::hours(5))) << i;
  EXPECT_FALSE(budget.take(t0 + std::chrono::hours(5)));
}
