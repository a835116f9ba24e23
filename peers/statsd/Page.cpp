#include "peers/statsd/Page.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "peers/statsd/Numbers.h"
#include "peers/statsd/Token.h"
#include "upload/JsonForm.h"

namespace statsd {

using boost::property_tree::ptree;

namespace {

std::string timeText(std::int64_t t) {
  if (t <= 0) return "-";
  if (t >= kTimeLimit) return "out of range";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A time stamp as a reporter sent it.
std::string stampText(const std::string& text) {
  if (const auto t = readInteger(text, INT64_MIN, INT64_MAX)) return *t < 0 ? "out of range" : timeText(*t);
  return text.empty() ? "-" : "not a time";
}

// At most max bytes, cut before a UTF-8 sequence that would not fit.
std::string cut(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string cell(const std::string& cls, const std::string& text) {
  return "<td class=\"" + cls + "\">" + htmlEscape(text) + "</td>";
}

std::string num(std::int64_t n) { return std::to_string(n); }

const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:.4em 0}td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;"
    "vertical-align:top;font-size:.9em}th{background:#eee}td.n{text-align:right}"
    "pre{margin:0;white-space:pre-wrap;word-break:break-all;max-width:60em;font-size:.85em}"
    "figure{display:inline-block;margin:.4em 1em .4em 0;background:#fff;border:1px solid #ddd;padding:.3em}"
    "figcaption{font-weight:bold;font-size:.9em}.machine{margin:.6em 0}.empty{color:#777}"
    "svg text{font-size:10px;fill:#444}.ac{fill:#3b6fb6}.ev{fill:#e08a1e}.axis{stroke:#999}";

// Reports of one application, one count per slice of time and kind.
struct Series {
  std::vector<std::int64_t> events, actions;
};

std::string bars(const std::vector<std::int64_t>& counts, double x0, double y0, double w, double h, const char* cls,
                 const char* what, std::int64_t from, std::int64_t width) {
  const std::int64_t max = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  std::string out = "<text x=\"2\" y=\"" + num(static_cast<std::int64_t>(y0) + 10) + "\">" + num(max) + "</text>";
  out += "<line class=\"axis\" x1=\"" + num(static_cast<std::int64_t>(x0)) + "\" y1=\"" +
         num(static_cast<std::int64_t>(y0 + h)) + "\" x2=\"" + num(static_cast<std::int64_t>(x0 + w)) + "\" y2=\"" +
         num(static_cast<std::int64_t>(y0 + h)) + "\"/>";
  if (max == 0) return out;
  const double step = w / static_cast<double>(counts.size());
  char buf[160];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) continue;
    const double bh = h * static_cast<double>(counts[i]) / static_cast<double>(max);
    std::snprintf(buf, sizeof buf, "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">", cls,
                  x0 + step * static_cast<double>(i), y0 + h - bh, std::max(step - 1.0, 1.0), bh);
    out += buf;
    out += "<title>" + num(counts[i]) + " " + what + " from " +
           timeText(from + static_cast<std::int64_t>(i) * width) + "</title></rect>";
  }
  return out;
}

std::string plot(const AppSummary& app, const Series& s, std::int64_t from, std::int64_t width) {
  constexpr double kW = 480, kLeft = 36, kActH = 70, kEvH = 36, kGap = 16;
  std::string out = "<figure class=\"plot\"><figcaption>" + htmlEscape(app.name) + " " + htmlEscape(app.version) +
                    "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    num(static_cast<std::int64_t>(kLeft + kW + 4)) + "\" height=\"" +
                    num(static_cast<std::int64_t>(kActH + kEvH + kGap + 26)) + "\" role=\"img\">";
  out += bars(s.actions, kLeft, 2, kW, kActH, "ac", "actions", from, width);
  out += bars(s.events, kLeft, 2 + kActH + kGap, kW, kEvH, "ev", "events", from, width);
  const std::int64_t yText = static_cast<std::int64_t>(kActH + kEvH + kGap + 18);
  out += "<text x=\"" + num(static_cast<std::int64_t>(kLeft)) + "\" y=\"" + num(yText) + "\">" + timeText(from) +
         "</text>";
  out += "<text x=\"" + num(static_cast<std::int64_t>(kLeft + kW)) + "\" y=\"" + num(yText) +
         "\" text-anchor=\"end\">" +
         timeText(from + width * static_cast<std::int64_t>(std::max(s.actions.size(), std::size_t{1}))) + "</text>";
  return out + "</svg></figure>";
}

// The smallest round slice of at least wanted seconds: a minute, a few minutes, hours, days.
std::int64_t sliceWidth(std::int64_t wanted) {
  static const std::int64_t kRound[] = {60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  for (std::int64_t w : kRound)
    if (w >= wanted) return w;
  return (wanted + 86399) / 86400 * 86400;
}

std::string appsSection(Store& store, const PageLimits& limits) {
  std::vector<AppSummary> apps;
  if (!store.appSummaries(limits.apps, apps)) return "<p class=\"empty\">cannot read the applications</p>";
  std::string out = "<h2 id=\"apps\">Applications</h2>";
  if (apps.empty()) return out + "<p class=\"empty\">No application has reported yet.</p>";
  // Reports out of range (kept in a file from an older version) get a column of their own.
  const bool outOfRange = std::any_of(apps.begin(), apps.end(), [](const AppSummary& a) { return a.outOfRange > 0; });
  out += "<table class=\"apps\"><tr><th>Application</th><th>Version</th><th>Numeric id</th><th>Events</th>"
         "<th>Actions</th><th>First report (UTC)</th><th>Last report (UTC)</th>";
  out += outOfRange ? "<th>Time stamp out of range</th></tr>" : "</tr>";
  std::int64_t from = 0, to = 0;
  for (const AppSummary& a : apps) {
    out += "<tr class=\"app\">" + cell("name", a.name) + cell("version", a.version) +
           cell("id n", a.appId ? num(*a.appId) : "bare") + cell("events n", num(a.events)) +
           cell("actions n", num(a.actions)) + cell("first", timeText(a.first)) + cell("last", timeText(a.last)) +
           (outOfRange ? cell("outofrange n", num(a.outOfRange)) : "") + "</tr>";
    if (a.first <= 0 || a.last < a.first || a.last >= kTimeLimit) continue;  // nothing in range to plot
    if (from == 0 || a.first < from) from = a.first;
    to = std::max(to, a.last);
  }
  out += "</table>";
  if (outOfRange)
    out += "<p class=\"outofrange\">Reports whose time stamp is before 1970 or after 2199 are counted above and "
           "plotted nowhere.</p>";

  out += "<h2 id=\"time\">Events and actions over time</h2>";
  if (from == 0) return out + "<p class=\"empty\">No report carries a time stamp.</p>";
  const int buckets = std::max(limits.buckets, 1);
  const std::int64_t width = sliceWidth((to - from + buckets) / buckets);
  // Always the full number of slices, so that a short history is a few narrow bars, not one wide one.
  const std::size_t n = std::max(static_cast<std::size_t>((to - from) / width + 1), static_cast<std::size_t>(buckets));
  std::vector<ReportBucket> rows;
  // Two kinds of bars in each slice of each application shown.
  const int rowLimit = static_cast<int>(apps.size()) * 2 * (buckets + 1);
  if (!store.reportBuckets(from, width, rowLimit, rows)) return out + "<p class=\"empty\">cannot read the reports</p>";
  std::map<std::pair<std::string, std::string>, Series> series;
  for (const AppSummary& a : apps) series[{a.name, a.version}] = Series{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n)};
  for (const ReportBucket& r : rows) {
    auto it = series.find({r.name, r.version});
    if (it == series.end() || r.bucket < 0 || static_cast<std::size_t>(r.bucket) >= n) continue;
    (r.action ? it->second.actions : it->second.events)[static_cast<std::size_t>(r.bucket)] += r.count;
  }
  out += "<p>Bars: <span style=\"color:#3b6fb6\">actions</span> above, <span style=\"color:#e08a1e\">events</span> "
         "below, each slice " + num(width) + " s; the number at the left is the tallest bar.</p>";
  for (const AppSummary& a : apps) out += plot(a, series[{a.name, a.version}], from, width);
  return out;
}

// One member of a machine description, its objects and arrays as nested rows.
void describe(const std::string& name, const ptree& node, int depth, std::string& out) {
  if (node.empty()) {
    out += "<tr>" + cell("key", name) + cell("value", node.data()) + "</tr>";
    return;
  }
  if (depth >= 4) return;
  int i = 0;
  for (const auto& [key, child] : node) {
    const std::string sub = key.empty() ? name + "[" + std::to_string(i) + "]" : name.empty() ? key : name + "." + key;
    describe(sub, child, depth + 1, out);
    ++i;
  }
}

const char* const kHidden =
    "shown only to a request with the admin token (\"Authorization: Bearer TOKEN\", the token in ovl-statsd's "
    "--token-file), or to all when ovl-statsd runs with --public-page";

std::string machinesSection(Store& store, const PageLimits& limits, bool secrets) {
  std::vector<MessageRecord> machines;
  std::string out = "<h2 id=\"machines\">Machines</h2>";
  if (!store.machineDescriptions(limits.machines, machines)) return out + "<p class=\"empty\">cannot read them</p>";
  if (machines.empty()) return out + "<p class=\"empty\">No machine has described itself yet.</p>";
  if (!secrets)
    return out + "<p class=\"hidden\">" + num(static_cast<std::int64_t>(machines.size())) +
           " machines described themselves; their descriptions are " + kHidden + ".</p>";
  static const char* const kHeader[] = {"msg_type", "app_name", "app_version", "device_id", "ov_devid", "timestamp"};
  for (const MessageRecord& m : machines) {
    ptree doc;
    std::string error;
    if (!m.message || !ZEL::json::readNarrow(*m.message, doc, error)) continue;
    const std::string device = doc.get<std::string>("device_id", "");
    out += "<section class=\"machine\"><h3>" + (device.empty() ? "(no device id)" : htmlEscape(device)) + "</h3><p>" +
           "hardware id " + htmlEscape(doc.get<std::string>("ov_devid", "")) + ", service version " +
           htmlEscape(doc.get<std::string>("app_version", "")) + ", described at " +
           htmlEscape(stampText(doc.get<std::string>("timestamp", ""))) + " UTC (message " + num(m.id) +
           ")</p><table class=\"description\"><tr><th>Member</th><th>Value</th></tr>";
    for (const auto& [key, child] : doc) {
      if (std::find(std::begin(kHeader), std::end(kHeader), key) != std::end(kHeader)) continue;
      describe(key, child, 0, out);
    }
    out += "</table></section>";
  }
  return out;
}

std::string messagesSection(Store& store, const PageLimits& limits, bool secrets) {
  std::vector<MessageRecord> messages;
  std::string out = "<h2 id=\"messages\">Last messages</h2>";
  if (!store.lastMessages(limits.messages, messages)) return out + "<p class=\"empty\">cannot read them</p>";
  if (messages.empty()) return out + "<p class=\"empty\">No message has arrived yet.</p>";
  if (!secrets) out += std::string("<p class=\"hidden\">Their texts are ") + kHidden + ".</p>";
  out += "<table class=\"messages\"><tr><th>#</th><th>Received (UTC)</th><th>Numeric id</th><th>Type</th>"
         "<th>State</th>";
  out += secrets ? "<th>Message</th></tr>" : "</tr>";
  for (const MessageRecord& m : messages) {
    const std::string state = m.bare ? "bare" : m.deciphered ? "deciphered" : "not deciphered";
    const std::string row = "<tr class=\"message\">" + cell("id n", num(m.id)) + cell("received", timeText(m.received)) +
                            cell("app n", m.appId ? num(*m.appId) : "-") + cell("type", m.msgType) + cell("state", state);
    if (!secrets) {
      out += row + "</tr>";
      continue;
    }
    const std::string& text = m.message ? *m.message : m.envelope;
    std::string shown = cut(text, limits.messageBytes);
    if (shown.size() < text.size()) shown += "\n... " + num(static_cast<std::int64_t>(text.size() - shown.size())) + " bytes more";
    out += row + "<td class=\"text\"><pre>" + htmlEscape(shown) + "</pre></td></tr>";
  }
  return out + "</table>";
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters have no business in a page; show them as the replacement character.
        if ((c < 0x20 && ch != '\n' && ch != '\t') || c == 0x7F) out += "\xEF\xBF\xBD";
        else out += ch;
    }
  }
  return out;
}

std::string renderPage(Store& store, std::time_t now, bool secrets, const PageLimits& limits) {
  std::int64_t count = 0;
  store.messageCount(count);
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"30\">"
      "<title>ovl-statsd</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>ovl-statsd: what the statistics server received</h1><p id=\"summary\">" +
         num(count) + " messages received; page made at " + timeText(now) + " UTC; it refreshes every 30 s.</p>";
  out += appsSection(store, limits);
  out += machinesSection(store, limits, secrets);
  out += messagesSection(store, limits, secrets);
  return out + "</body></html>\n";
}

PageServer::PageServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store,
                       std::string token, bool open, RateLog& log, Limits limits)
    : HttpHost(io, listen, limits, "page", log), m_store(store), m_token(std::move(token)), m_open(open) {
  accept();
}

Reply PageServer::finish(const Request& req, std::uint64_t connection, Reply reply, const char* why) {
  const int status = static_cast<int>(reply.res.result_int());
  const std::string line = "page #" + std::to_string(connection) + " " + std::string(req.method_string()) + " " +
                           std::string(req.target().substr(0, Store::kMaxTarget)) + " -> " + std::to_string(status) +
                           (*why ? ": " : "") + why;
  if (status >= 400) {
    log().write("page " + std::to_string(status) + " " + why, line);
  } else {
    std::fprintf(stderr, "ovl-statsd: %s\n", line.c_str());
    std::fflush(stderr);
  }
  // The page runs no script at all; the policy keeps it so whatever a message holds.
  reply.res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  reply.res.set("X-Content-Type-Options", "nosniff");
  reply.res.set(http::field::cache_control, "no-store");
  reply.res.version(req.version() ? req.version() : 11);
  reply.res.keep_alive(req.keep_alive() && reply.res.keep_alive());
  if (req.method() == http::verb::head) {
    const std::size_t size = reply.res.body().size();
    reply.res.body().clear();
    reply.res.content_length(size);
  } else {
    reply.res.prepare_payload();
  }
  return reply;
}

Reply PageServer::refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) {
  Reply r = textReply(status, std::string(why) + "\n");
  r.res.keep_alive(false);
  return finish(req, connection, std::move(r), why);
}

Reply PageServer::handle(const Request& req, std::uint64_t connection) {
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/" && path != "/index.html")
    return finish(req, connection, textReply(http::status::not_found, "not found\n"), "not found");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Reply r = textReply(http::status::method_not_allowed, "GET or HEAD\n");
    r.res.set(http::field::allow, "GET, HEAD");
    return finish(req, connection, std::move(r), "method not allowed");
  }
  const Credential credential = credentialOf(headerOf(req, http::field::authorization), m_token);
  if (credential == Credential::Wrong) {
    Reply r = textReply(http::status::unauthorized, "");
    r.res.set(http::field::www_authenticate, "Bearer");
    return finish(req, connection, std::move(r), "request with a wrong token");
  }
  Reply r;
  try {
    r = textReply(http::status::ok, renderPage(m_store, std::time(nullptr), m_open || credential == Credential::Valid));
  } catch (const std::exception&) {
    // Whatever a stored row holds, the page fails alone and the server goes on.
    r = textReply(http::status::internal_server_error, "cannot make the page\n");
    return finish(req, connection, std::move(r), "cannot make the page");
  }
  r.res.set(http::field::content_type, "text/html; charset=utf-8");
  return finish(req, connection, std::move(r));
}

}  // namespace statsd
