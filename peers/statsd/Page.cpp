/*
 * Answers the requests of the page's listener and builds the HTML it shows. PageServer::handle
 * checks path, method, token and query in that order, then gives the metrics, an export or the
 * page of renderPage; each of its replies, and those of refuse, leaves through finish, which logs
 * it and sets the common headers. The sections of a page share one View, read the store themselves
 * and return their own piece of HTML, with a notice in place of the data when a read fails. The
 * flag secrets in the View decides whether device ids, descriptions, message texts and refused
 * bodies are written at all.
 */
#include "peers/statsd/Page.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "peers/statsd/Export.h"
#include "peers/statsd/Numbers.h"
#include "peers/statsd/Text.h"
#include "peers/statsd/Token.h"
#include "upload/JsonForm.h"

namespace statsd {

using boost::property_tree::ptree;

namespace {

// What every part of one page needs: where to read, what to show, and how.
struct View {
  // The View holds references, so it must not outlive the renderPage call that makes it.
  Store& store;
  Metrics& metrics;
  const PageQuery& q;
  // True for a request with a valid token, or when the server runs open.
  bool secrets;
  std::int64_t now;
  const PageLimits& limits;
  // True only when the filter names a machine too (see renderPage), so code that tests it may
  // dereference filter.machine.
  bool machinePage;
  // A read of the store, timed for /metrics.
  template <class F>
  bool read(F&& f) {
    return metrics.timed(StoreOp::Read, std::forward<F>(f));
  }
  std::string time(std::int64_t t) const { return timeText(t, q.local); }
};

// A time stamp as a reporter sent it.
std::string stampText(const std::string& text, bool local) {
  // The full 64-bit range is accepted here so that a negative number is told apart from a text
  // that is no number: "-5" gives "out of range", "abc" gives "not a time", and an empty text "-".
  if (const auto t = readInteger(text, INT64_MIN, INT64_MAX)) return *t < 0 ? "out of range" : timeText(*t, local);
  return text.empty() ? "-" : "not a time";
}

// Only text is escaped. cls goes into the attribute as it is, so it must be a name from the code
// and never something a message holds.
std::string cell(const std::string& cls, const std::string& text) {
  return "<td class=\"" + cls + "\">" + htmlEscape(text) + "</td>";
}

std::string num(std::int64_t n) { return std::to_string(n); }

std::string zoneName(bool local) { return local ? "local time" : "UTC"; }

// This server's offset from UTC at t, as "+0100".
std::string zoneOffset(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[16] = "";
  // When the time cannot be broken down, buf keeps its empty string and the form shows no offset.
  if (localtime_r(&tt, &tm)) std::strftime(buf, sizeof buf, "%z", &tm);
  return buf;
}

// A link to a machine's page, keeping the page's other filters.
std::string machineLink(const View& v, std::optional<std::int64_t> machine) {
  // A record may belong to no machine; it gets a dash and no link.
  if (!machine) return "<td class=\"machine\">-</td>";
  const std::string query = queryOf(v.q, false);
  return "<td class=\"machine\"><a href=\"/machine/" + num(*machine) + (query.empty() ? "" : "?" + query.substr(1)) +
         "\">machine " + num(*machine) + "</a></td>";
}

std::string exportLinks(const View& v, ViewName view) {
  // The view comes first, so the filters follow as further parameters. Escaping writes the &
  // between them as &amp;, which the browser turns back when it reads the href.
  const std::string query = "?view=" + std::string(viewName(view)) + htmlEscape(queryOf(v.q));
  return "<p class=\"export\">Export what this table shows: <a href=\"/export.csv" + query + "\">CSV</a> <a href=\"/export.json" +
         query + "\">JSON</a></p>";
}

// Goes into a style element of the page itself, which the policy set in finish allows. The
// selectors rely on the class names the sections give their cells: "td.n", for one, aligns the
// numbers to the right.
const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:.4em 0}td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;"
    "vertical-align:top;font-size:.9em}th{background:#eee}td.n{text-align:right}"
    "pre{margin:0;white-space:pre-wrap;word-break:break-all;max-width:60em;font-size:.85em}"
    "figure{display:inline-block;margin:.4em 1em .4em 0;background:#fff;border:1px solid #ddd;padding:.3em}"
    "figcaption{font-weight:bold;font-size:.9em}.machine{margin:.6em 0}.empty{color:#777}"
    "form.filter{background:#fff;border:1px solid #ddd;padding:.4em;display:inline-block}"
    "form.filter label{margin-right:.8em;font-size:.9em}.export{font-size:.85em}tr.refused td.reason{color:#a01818}"
    "svg text{font-size:10px;fill:#444}.ac{fill:#3b6fb6}.ev{fill:#e08a1e}.axis{stroke:#999}";

// Reports of one application, one count per slice of time and kind.
struct Series {
  // Both have one entry for each slice of the axis, indexed by the slice's number, with zeros
  // where nothing was reported.
  std::vector<std::int64_t> events, actions;
};

// Where the slices of a plot go: from x0, w wide, for the times from to end.
struct Axis {
  // x0 and w are in drawing units, the three integers in seconds, with width the length of one
  // slice. end must be later than from, since x() divides by their difference; appsSection sees to
  // that.
  double x0, w;
  std::int64_t from, end, width;
  bool local;
  // With x0 36, w 480 and an axis of 3600 s, a time 900 s after from lands at 36 + 480 * 0.25 =
  // 156.
  double x(std::int64_t t) const {
    return x0 + w * static_cast<double>(t - from) / static_cast<double>(end - from);
  }
};

// Draws one row of bars whose top is y0 and whose height is h, scaled to its own tallest bar.
// Actions and events therefore have different scales, and the number at the left tells which.
std::string bars(const std::vector<std::int64_t>& counts, const Axis& axis, double y0, double h, const char* cls,
                 const char* what) {
  // max_element gives the end iterator for an empty list, which must not be dereferenced.
  const std::int64_t max = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  std::string out = "<text x=\"2\" y=\"" + num(static_cast<std::int64_t>(y0) + 10) + "\">" + num(max) + "</text>";
  out += "<line class=\"axis\" x1=\"" + num(static_cast<std::int64_t>(axis.x0)) + "\" y1=\"" +
         num(static_cast<std::int64_t>(y0 + h)) + "\" x2=\"" + num(static_cast<std::int64_t>(axis.x0 + axis.w)) +
         "\" y2=\"" + num(static_cast<std::int64_t>(y0 + h)) + "\"/>";
  // Without a report the row is just its 0 and its base line; going on would divide by zero below.
  if (max == 0) return out;
  char buf[160];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Empty slices draw nothing, which keeps the page small for sparse data.
    if (!counts[i]) continue;
    const std::int64_t start = axis.from + static_cast<std::int64_t>(i) * axis.width;
    // The last slice ends with the axis.
    const double left = axis.x(start), right = axis.x(std::min(start + axis.width, axis.end));
    // SVG counts y downwards, so a bar starts at the base line less its own height: 5 of at most
    // 10 in a row 70 high is 35 high and starts 35 below y0. The width loses one unit as a gap to
    // the next bar, yet stays at least 1 so that a narrow slice can be seen.
    const double bh = h * static_cast<double>(counts[i]) / static_cast<double>(max);
    std::snprintf(buf, sizeof buf, "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">", cls,
                  left, y0 + h - bh, std::max(right - left - 1.0, 1.0), bh);
    out += buf;
    // A title inside a rect is what browsers show as its tooltip, so the exact count can be read
    // without a script.
    out += "<title>" + num(counts[i]) + " " + what + " from " + timeText(start, axis.local) + "</title></rect>";
  }
  return out;
}

std::string plot(const View& v, const AppSummary& app, const Series& s, std::int64_t from, std::int64_t end,
                 std::int64_t width) {
  // The rows are stacked with these: actions from 2 to 72, events from 88 to 124, the times at
  // 140, in a drawing 520 wide and 148 high. kLeft leaves room for the number of the tallest bar.
  constexpr double kW = 480, kLeft = 36, kActH = 70, kEvH = 36, kGap = 16;
  std::string out = "<figure class=\"plot\"><figcaption>" + htmlEscape(app.name) + " " + htmlEscape(app.version) +
                    (app.machine ? " on machine " + num(*app.machine) : std::string()) +
                    "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    num(static_cast<std::int64_t>(kLeft + kW + 4)) + "\" height=\"" +
                    num(static_cast<std::int64_t>(kActH + kEvH + kGap + 26)) + "\" role=\"img\">";
  const Axis axis{kLeft, kW, from, end, width, v.q.local};
  out += bars(s.actions, axis, 2, kActH, "ac", "actions");
  out += bars(s.events, axis, 2 + kActH + kGap, kEvH, "ev", "events");
  const std::int64_t yText = static_cast<std::int64_t>(kActH + kEvH + kGap + 18);
  out += "<text class=\"axis-from\" x=\"" + num(static_cast<std::int64_t>(kLeft)) + "\" y=\"" + num(yText) + "\">" +
         v.time(from) + "</text>";
  // Anchored at its end, so that the text runs leftwards from the right edge and stays inside the
  // drawing.
  out += "<text class=\"axis-end\" x=\"" + num(static_cast<std::int64_t>(kLeft + kW)) + "\" y=\"" + num(yText) +
         "\" text-anchor=\"end\">" + v.time(end) + "</text>";
  return out + "</svg></figure>";
}

// The smallest round slice of at least wanted seconds: seconds, minutes, hours, days.
std::int64_t sliceWidth(std::int64_t wanted) {
  static const std::int64_t kRound[] = {1,   2,    5,    10,   15,   30,    60,    120,   300,  600,
                                        900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  // The list must stay in ascending order, as the first entry that is large enough is taken: 61
  // gives 120.
  for (std::int64_t w : kRound)
    if (w >= wanted) return w;
  // Beyond a day the width is rounded up to whole days: 100000 gives 172800, two days.
  return (wanted + 86399) / 86400 * 86400;
}

using SeriesKey = std::tuple<std::string, std::string, std::optional<std::int64_t>>;

// Writes the table first and finds the span of the reports on the way, then asks the store for
// counts by slice over that span and draws a plot for each row of the table. The applications read
// at the start decide which counts are plotted.
std::string appsSection(View& v) {
  std::vector<AppSummary> apps;
  std::string out = "<h2 id=\"apps\">Applications, a row for each machine</h2>";
  if (!v.read([&] { return v.store.appSummaries(v.q.filter, v.limits.apps, apps); }))
    return out + "<p class=\"empty\">cannot read the applications</p>";
  if (apps.empty()) return out + "<p class=\"empty\">No application has reported yet.</p>";
  // Reports out of range (kept in a file from an older version) get a column of their own.
  const bool outOfRange = std::any_of(apps.begin(), apps.end(), [](const AppSummary& a) { return a.outOfRange > 0; });
  const std::string zone = zoneName(v.q.local);
  out += exportLinks(v, ViewName::Apps);
  out += "<table class=\"apps\"><tr><th>Application</th><th>Version</th><th>Machine</th><th>Numeric id</th>"
         "<th>Events</th><th>Actions</th><th>First report (" + zone + ")</th><th>Last report (" + zone + ")</th>";
  out += outOfRange ? "<th>Time stamp out of range</th></tr>" : "</tr>";
  // 0 means that no row with a usable time has been seen yet. No real first report can be mistaken
  // for it, because the loop passes over rows whose first time is 0 or less.
  std::int64_t first = 0, last = 0;
  for (const AppSummary& a : apps) {
    out += "<tr class=\"app\">" + cell("name", a.name) + cell("version", a.version) + machineLink(v, a.machine) +
           cell("id n", a.appId ? num(*a.appId) : "bare") + cell("events n", num(a.events)) +
           cell("actions n", num(a.actions)) + cell("first", v.time(a.first)) + cell("last", v.time(a.last)) +
           (outOfRange ? cell("outofrange n", num(a.outOfRange)) : "") + "</tr>";
    // Such a row stays in the table but must not stretch the axis: a single wrong time would
    // squeeze the real reports into a slice or two.
    if (a.first <= 0 || a.last < a.first || a.last >= kTimeLimit) continue;  // nothing in range to plot
    if (first == 0 || a.first < first) first = a.first;
    last = std::max(last, a.last);
  }
  out += "</table>";
  if (outOfRange)
    out += "<p class=\"outofrange\">Reports whose time stamp is before 1970 or after 2199 are counted above and "
           "plotted nowhere.</p>";

  out += "<h2 id=\"time\">Events and actions over time</h2>";
  // This returns even when the filter names a range, since there is nothing to draw in it.
  if (first == 0) return out + "<p class=\"empty\">No report carries a time stamp.</p>";
  // The axis runs over the filter's range, else from the first report to now (or to the last
  // report, when a reporter's clock is ahead).
  const std::int64_t from = v.q.filter.from.value_or(first);
  // end is exclusive, so a report made at last needs last + 1 to fall inside the axis.
  std::int64_t end = v.q.filter.to.value_or(std::max(v.now, last + 1));
  // A filter can start after now or end before it starts. One second is then the shortest axis,
  // which keeps the divisions by end - from valid.
  if (end <= from) end = from + 1;
  // A limit of 0 or less would divide by zero in the next line.
  const int buckets = std::max(v.limits.buckets, 1);
  // Rounded up, so that the slices are never more than buckets. A day in 60 buckets asks for 1440
  // s, gets 1800 s, and makes 48 slices.
  const std::int64_t width = sliceWidth((end - from + buckets - 1) / buckets);
  // Rounded up as well: when width does not divide the span, the last slice is shorter than the
  // others.
  const std::size_t n = static_cast<std::size_t>((end - from + width - 1) / width);
  std::vector<ReportBucket> rows;
  // Two kinds of bars in each slice of each application shown.
  const int rowLimit = static_cast<int>(apps.size()) * 2 * (buckets + 1);
  if (!v.read([&] { return v.store.reportBuckets(v.q.filter, from, width, rowLimit, rows); }))
    return out + "<p class=\"empty\">cannot read the reports</p>";
  // Keyed by name, version and machine, the same three that tell the rows of the table apart, so
  // the same application on two machines gets two plots.
  std::map<SeriesKey, Series> series;
  for (const AppSummary& a : apps)
    series[{a.name, a.version, a.machine}] = Series{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n)};
  for (const ReportBucket& r : rows) {
    // The two reads are separate and the first one is limited, so a count may belong to an
    // application that is not in the table. It is dropped, as is a slice outside the axis, which
    // would index past the vectors. The sign is tested before the cast, which would turn -1 into a
    // huge number.
    auto it = series.find({r.name, r.version, r.machine});
    if (it == series.end() || r.bucket < 0 || static_cast<std::size_t>(r.bucket) >= n) continue;
    (r.action ? it->second.actions : it->second.events)[static_cast<std::size_t>(r.bucket)] += r.count;
  }
  out += "<p>Bars: <span style=\"color:#3b6fb6\">actions</span> above, <span style=\"color:#e08a1e\">events</span> "
         "below, each slice " + num(width) + " s; the number at the left is the tallest bar.</p>";
  // The series were made for these same keys above, so the lookup finds them, and an application
  // without counts gets a plot with empty rows.
  for (const AppSummary& a : apps) out += plot(v, a, series[{a.name, a.version, a.machine}], from, end, width);
  return out;
}

// One member of a machine description, its objects and arrays as nested rows.
void describe(const std::string& name, const ptree& node, int depth, std::string& out) {
  // In a ptree a plain value is a node without children. An empty object or array looks the same
  // and becomes a row with an empty value.
  if (node.empty()) {
    out += "<tr>" + cell("key", name) + cell("value", node.data()) + "</tr>";
    return;
  }
  // Tested after the leaf case, so a value at depth 4 is still shown while an object or array
  // there is left out. This also bounds the recursion, whatever a message nests.
  if (depth >= 4) return;
  int i = 0;
  for (const auto& [key, child] : node) {
    // The elements of an array have empty keys and are named by position. A member "disks" holding
    // two objects gives "disks[0].size" and "disks[1].size".
    const std::string sub = key.empty() ? name + "[" + std::to_string(i) + "]" : name.empty() ? key : name + "." + key;
    describe(sub, child, depth + 1, out);
    ++i;
  }
}

// The end of a sentence that each section begins with what it holds back. It has bare quotes in
// it, so it fits into element text and not into an attribute.
const char* const kHidden =
    "shown only to a request with the admin token (\"Authorization: Bearer TOKEN\", the token in ovl-statsd's "
    "--token-file), or to all when ovl-statsd runs with --public-page";

// Shows the table to anyone but adds the device ids, and below the table the descriptions, only
// when secrets is set. Without it the function returns before the descriptions are even read.
std::string machinesSection(View& v) {
  std::vector<MachineSummary> machines;
  std::string out = "<h2 id=\"machines\">Machines</h2>";
  if (!v.read([&] { return v.store.machineSummaries(v.q.filter, v.limits.machines, machines); }))
    return out + "<p class=\"empty\">cannot read them</p>";
  if (machines.empty()) return out + "<p class=\"empty\">No machine has sent a message yet.</p>";
  const std::string zone = zoneName(v.q.local);
  out += exportLinks(v, ViewName::Machines);
  if (!v.secrets) out += std::string("<p class=\"hidden\">Their device ids and descriptions are ") + kHidden + ".</p>";
  out += "<table class=\"machines\"><tr><th>Machine</th>" + std::string(v.secrets ? "<th>Device id</th>" : "") +
         "<th>Messages</th><th>First received (" + zone + ")</th><th>Last received (" + zone +
         ")</th><th>Described</th></tr>";
  // The machines that have a row. The descriptions come from a second read, so one may belong to a
  // machine the table does not list; it is passed over below.
  std::set<std::int64_t> shown;
  for (const MachineSummary& m : machines) {
    shown.insert(m.id);
    out += "<tr class=\"machine\">" + machineLink(v, m.id) +
           (v.secrets ? cell("device", m.deviceId.empty() ? "(no device id)" : m.deviceId) : "") +
           cell("messages n", num(m.messages)) + cell("first", v.time(m.firstSeen)) + cell("last", v.time(m.lastSeen)) +
           cell("described", m.description ? "yes" : "no") + "</tr>";
  }
  out += "</table>";
  if (!v.secrets) return out;
  std::vector<MessageRecord> descriptions;
  if (!v.read([&] { return v.store.machineDescriptions(v.q.filter, v.limits.machines, descriptions); }))
    return out + "<p class=\"empty\">cannot read their descriptions</p>";
  // In the order of the table.
  std::sort(descriptions.begin(), descriptions.end(),
            [](const MessageRecord& x, const MessageRecord& y) { return x.machine < y.machine; });
  // These describe the message rather than the machine. Some stand in the paragraph above each
  // table, so they are left out of the rows.
  static const char* const kHeader[] = {"msg_type", "app_name", "app_version", "device_id", "ov_devid", "timestamp"};
  for (const MessageRecord& m : descriptions) {
    ptree doc;
    std::string error;
    // A description without a machine, without a readable text or that is not JSON is skipped, and
    // the others still show.
    if (!m.machine || !shown.count(*m.machine) || !m.message || !ZEL::json::readNarrow(*m.message, doc, error))
      continue;
    // The default makes a missing member an empty text; without it get would throw and cost the
    // whole page.
    const std::string device = doc.get<std::string>("device_id", "");
    out += "<section class=\"machine\"><h3>machine " + num(*m.machine) + ": " +
           (device.empty() ? "(no device id)" : htmlEscape(device)) + "</h3><p>" + "hardware id " +
           htmlEscape(doc.get<std::string>("ov_devid", "")) + ", service version " +
           htmlEscape(doc.get<std::string>("app_version", "")) + ", described at " +
           htmlEscape(stampText(doc.get<std::string>("timestamp", ""), v.q.local)) + " " + zoneName(v.q.local) +
           " (message " + num(m.id) + ")</p><table class=\"description\"><tr><th>Member</th><th>Value</th></tr>";
    // Walks the top members directly instead of calling describe on doc, so that the header
    // members can be dropped and each name starts without a prefix.
    for (const auto& [key, child] : doc) {
      if (std::find(std::begin(kHeader), std::end(kHeader), key) != std::end(kHeader)) continue;
      describe(key, child, 0, out);
    }
    out += "</table></section>";
  }
  return out;
}

// The status, the reason and the size are shown to anyone; the body needs secrets, in the heading
// as well as in each row, so that the columns match.
std::string refusedSection(View& v) {
  std::vector<RefusedRecord> refused;
  std::string out = "<h2 id=\"refused\">Refused posts</h2>";
  if (!v.read([&] { return v.store.refusedPosts(v.q.filter, v.limits.refused, refused); }))
    return out + "<p class=\"empty\">cannot read them</p>";
  const ViewFilter& f = v.q.filter;
  // The note comes before the check for an empty list, so a reader who filtered by application
  // learns why the filter changes nothing.
  if (f.app || f.machine || f.kind) out += "<p>Refused posts name no application or machine: only the time range applies.</p>";
  if (refused.empty()) return out + "<p class=\"empty\">No post has been refused.</p>";
  out += exportLinks(v, ViewName::Refused);
  if (!v.secrets) out += std::string("<p class=\"hidden\">Their bodies are ") + kHidden + ".</p>";
  out += "<table class=\"refused\"><tr><th>#</th><th>Received (" + zoneName(v.q.local) +
         ")</th><th>Status</th><th>Reason</th><th>Bytes</th>" + (v.secrets ? "<th>Body (its first bytes)</th>" : "") +
         "</tr>";
  for (const RefusedRecord& r : refused)
    out += "<tr class=\"refused\">" + cell("id n", num(r.id)) + cell("received", v.time(r.received)) +
           cell("status n", num(r.status)) + cell("reason", r.reason) + cell("bytes n", num(r.bodyBytes)) +
           (v.secrets ? "<td class=\"text\"><pre>" + htmlEscape(r.body) + "</pre></td>" : "") + "</tr>";
  return out + "</table>";
}

// Each row is built up to its state for everyone. The text is added only with secrets set, after
// being cut and escaped.
std::string messagesSection(View& v) {
  std::vector<MessageRecord> messages;
  std::string out = "<h2 id=\"messages\">Last messages</h2>";
  if (!v.read([&] { return v.store.lastMessages(v.q.filter, v.limits.messages, v.limits.messageBytes, messages); }))
    return out + "<p class=\"empty\">cannot read them</p>";
  if (messages.empty()) return out + "<p class=\"empty\">No message has arrived yet.</p>";
  out += exportLinks(v, ViewName::Messages);
  if (!v.secrets) out += std::string("<p class=\"hidden\">Their texts are ") + kHidden + ".</p>";
  out += "<table class=\"messages\"><tr><th>#</th><th>Received (" + zoneName(v.q.local) +
         ")</th><th>Machine</th><th>Numeric id</th><th>Type</th><th>State</th>";
  out += v.secrets ? "<th>Message</th></tr>" : "</tr>";
  for (const MessageRecord& m : messages) {
    const std::string row = "<tr class=\"message\">" + cell("id n", num(m.id)) + cell("received", v.time(m.received)) +
                            machineLink(v, m.machine) + cell("app n", m.appId ? num(*m.appId) : "-") +
                            cell("type", typeName(m.msgType)) + cell("state", stateName(m));
    // The heading has no Message column in this case, so the row ends here and the text is not
    // touched.
    if (!v.secrets) {
      out += row + "</tr>";
      continue;
    }
    // A record without a message shows its envelope instead, as there is no other text for it.
    const std::string& text = m.message ? *m.message : m.envelope;
    // Cut before it is escaped, so the cut cannot fall inside an entity such as &amp;.
    std::string shown = cutText(text, v.limits.messageBytes);
    // textBytes is the length of the whole text. If 4096 bytes of 10000 are shown, the row ends
    // with "5904 bytes more". The difference is taken from what was really kept, before the note
    // is appended.
    if (static_cast<std::int64_t>(shown.size()) < m.textBytes)
      shown += "\n... " + num(m.textBytes - static_cast<std::int64_t>(shown.size())) + " bytes more";
    out += row + "<td class=\"text\"><pre>" + htmlEscape(shown) + "</pre></td></tr>";
  }
  return out + "</table>";
}

// A time for a form's field, as the query reads it back.
std::string fieldTime(std::optional<std::int64_t> t, bool local) {
  if (!t) return "";
  // A number outside the range of times is put back as plain digits instead of as a date.
  if (*t <= 0 || *t >= kTimeLimit) return num(*t);
  std::string text = timeText(*t, false);
  // The first 19 characters are a date and a time to the second; what follows them is dropped for
  // local time.
  if (local) text = timeText(*t, true).substr(0, 19);
  // Position 10 lies between the date and the time, where the form uses a T. The length is tested
  // first because a shorter text may have no such position.
  if (text.size() >= 19) text[10] = 'T';
  return text;
}

// Fills each field from the current query, so that submitting the form again keeps what was
// chosen. It sends a GET, which makes the filtered page an ordinary address that can be
// bookmarked.
std::string filterForm(const View& v) {
  const ViewFilter& f = v.q.filter;
  // A machine page submits to itself and so keeps its machine in the path.
  const std::string action = v.machinePage ? "/machine/" + num(*f.machine) : "/";
  std::string out = "<form class=\"filter\" method=\"get\" action=\"" + action + "\">";
  out += "<label>Application <input name=\"app\" size=\"14\" value=\"" + htmlEscape(f.app.value_or("")) + "\"></label>";
  // Left out on a machine page, because handle refuses a query that names a machine when the path
  // already does.
  if (!v.machinePage)
    out += "<label>Machine <input name=\"machine\" size=\"4\" value=\"" + (f.machine ? num(*f.machine) : "") + "\"></label>";
  out += "<label>Type <select name=\"type\">";
  // The three arrays go together by index: the kind to compare, the text shown and the value sent.
  // An unset filter equals nullopt, which selects "all".
  const std::optional<MessageKind> kinds[] = {std::nullopt, MessageKind::Event, MessageKind::Action, MessageKind::Machine};
  const char* const names[] = {"all", "event", "action", "machine description"};
  const char* const values[] = {"", "event", "action", "machine"};
  for (int i = 0; i < 4; ++i)
    out += std::string("<option value=\"") + values[i] + "\"" + (f.kind == kinds[i] ? " selected" : "") + ">" +
           names[i] + "</option>";
  out += "</select></label>";
  out += "<label>From <input name=\"from\" size=\"18\" value=\"" + fieldTime(f.from, v.q.local) + "\"></label>";
  out += "<label>To <input name=\"to\" size=\"18\" value=\"" + fieldTime(f.to, v.q.local) + "\"></label>";
  out += std::string("<label>Times in <select name=\"tz\"><option value=\"utc\"") + (v.q.local ? "" : " selected") +
         ">UTC</option><option value=\"local\"" + (v.q.local ? " selected" : "") + ">local time (" +
         htmlEscape(zoneOffset(v.now)) + ")</option></select></label>";
  // The clear link goes to the same path without a query, so on a machine page it drops the
  // filters but stays with the machine.
  return out + "<button type=\"submit\">Show</button> <a href=\"" + action + "\">clear</a></form>";
}

}  // namespace

// Quotes are escaped too, so the result fits both element text and a quoted attribute. Bytes from
// 0x80 up pass unchanged, which leaves UTF-8 letters whole.
std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char ch : text) {
    // Where char is signed, a byte of a UTF-8 letter is negative and would pass for a control
    // character in the comparison below.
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

// Puts the page together from top to bottom. Each section reads the store for itself, so a message
// that arrives meanwhile can show in one section and not yet in another.
std::string renderPage(Store& store, Metrics& metrics, std::time_t now, bool secrets, const PageQuery& query,
                       bool machinePage, const PageLimits& limits) {
  View v{store, metrics, query, secrets, static_cast<std::int64_t>(now), limits, machinePage && query.filter.machine};
  std::int64_t count = 0;
  // No filter is passed, so the summary counts the messages of the whole store even on a filtered
  // page.
  v.read([&] { return store.messageCount(count); });
  const std::string title = v.machinePage ? "machine " + num(*query.filter.machine) : "ovl-statsd";
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"30\">"
      "<title>" + title + "</title><style>";
  out += kStyle;
  out += "</style></head><body><h1>" +
         (v.machinePage ? "ovl-statsd: machine " + num(*query.filter.machine)
                        : std::string("ovl-statsd: what the statistics server received")) +
         "</h1><p class=\"nav\"><a href=\"/\">all machines</a> <a href=\"/metrics\">metrics</a></p>";
  out += filterForm(v);
  out += "<p id=\"summary\">" + num(count) + " messages received; page made at " + v.time(v.now) + " " +
         zoneName(query.local) + "; it refreshes every 30 s.</p>";
  // A machine page puts the machine first and has no refused posts, as those name no machine.
  if (v.machinePage) {
    out += machinesSection(v) + appsSection(v) + messagesSection(v);
  } else {
    out += appsSection(v) + machinesSection(v) + refusedSection(v) + messagesSection(v);
  }
  return out + "</body></html>\n";
}

PageServer::PageServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store,
                       std::string token, bool open, RateLog& log, Metrics& metrics, Limits limits)
    : HttpHost(io, listen, limits, "page", log),
      m_store(store),
      m_metrics(metrics),
      m_token(std::move(token)),
      m_open(open) {
  // Last, once the members are set: from here on an I/O thread may call handle, which uses them.
  accept();
}
// The one way out for replies. It logs the request, then sets the headers and the length, so a
// reply must have its status and body before it comes here. why must not be null; an empty text
// means there is nothing to explain.
Reply PageServer::finish(const Request& req, std::uint64_t connection, Reply reply, const char* why) {
  const int status = static_cast<int>(reply.res.result_int());
  // The target is cut to kMaxTarget, so a long request cannot write an equally long line to the
  // log.
  const std::string line = "page #" + std::to_string(connection) + " " + std::string(req.method_string()) + " " +
                           std::string(req.target().substr(0, Store::kMaxTarget)) + " -> " + std::to_string(status) +
                           (*why ? ": " : "") + why;
  // The first argument holds the status and the reason but neither target nor connection, so
  // refusals of one kind share it even when each asks for another path.
  if (status >= 400) {
    log().write("page " + std::to_string(status) + " " + why, line);
  } else {
    std::fprintf(stderr, "ovl-statsd: %s\n", line.c_str());
    std::fflush(stderr);
  }
  // The page runs no script at all; the policy keeps it so whatever a message holds.
  reply.res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  // Keeps a browser from guessing another type for an export or an error text than the one sent.
  reply.res.set("X-Content-Type-Options", "nosniff");
  // What a reply holds depends on the token, so no cache may keep it and show it to someone else.
  reply.res.set(http::field::cache_control, "no-store");
  // A request that carries no version is answered as HTTP/1.1. This comes before the next line
  // because Beast reads and writes the Connection header according to the version.
  reply.res.version(req.version() ? req.version() : 11);
  // The connection stays open only if both sides agree: a client's wish to close is respected, and
  // so is the false that refuse sets.
  reply.res.keep_alive(req.keep_alive() && reply.res.keep_alive());
  // A HEAD reply announces the length its GET would have, but sends no body. The size is therefore
  // taken before the body is cleared, and prepare_payload, which would announce 0, is not used.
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
  // The rest of such a request may still be on its way, and what follows could not be told from a
  // new request, so the connection ends with this reply.
  r.res.keep_alive(false);
  return finish(req, connection, std::move(r), why);
}

// Runs the cheap checks first and touches the store only after path, method, token and query have
// passed. Each early return goes through finish with its reason for the log.
Reply PageServer::handle(const Request& req, std::uint64_t connection) {
  const std::string target(req.target());
  const std::size_t mark = target.find('?');
  // Without a question mark, mark is npos and substr gives the whole target.
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  const bool page = path == "/" || path == "/index.html", machinePage = path.rfind("/machine/", 0) == 0;
  const bool csv = path == "/export.csv", json = path == "/export.json", metrics = path == "/metrics";
  // Unknown paths get their 404 before the method or the token is looked at.
  if (!page && !machinePage && !csv && !json && !metrics)
    return finish(req, connection, textReply(http::status::not_found, "not found\n"), "not found");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Reply r = textReply(http::status::method_not_allowed, "GET or HEAD\n");
    r.res.set(http::field::allow, "GET, HEAD");
    return finish(req, connection, std::move(r), "method not allowed");
  }
  const Credential credential = credentialOf(headerOf(req, http::field::authorization), m_token);
  // A wrong token is refused even when the page is open to all, so a mistyped one is noticed
  // instead of quietly giving the page with less on it. A request without a token goes on.
  if (credential == Credential::Wrong) {
    Reply r = textReply(http::status::unauthorized, "");
    r.res.set(http::field::www_authenticate, "Bearer");
    return finish(req, connection, std::move(r), "request with a wrong token");
  }
  // Metrics need no token, and their query is not looked at, since they are answered before it is
  // parsed.
  if (metrics) {
    Reply r = textReply(http::status::ok, m_metrics.text());
    r.res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return finish(req, connection, std::move(r));
  }
  PageQuery q;
  std::string error;
  // The second argument tells parseQuery whether this is an export; its error text goes to the
  // client as the body of the 400.
  if (!parseQuery(query, csv || json, q, error))
    return finish(req, connection, textReply(http::status::bad_request, error + "\n"), "bad query");
  if (machinePage) {
    // "/machine/" is 9 characters, so "/machine/12" leaves "12". An empty rest, 0, or "12/" is no
    // number from 1 up and gives a 404.
    const auto machine = readInteger(path.substr(9), 1, INT64_MAX);
    if (!machine) return finish(req, connection, textReply(http::status::not_found, "no such machine\n"), "not found");
    if (q.filter.machine)
      return finish(req, connection, textReply(http::status::bad_request, "the path names the machine\n"), "bad query");
    q.filter.machine = machine;
    // A fresh filter with the machine alone: a machine that exists but has nothing in the chosen
    // time range gets its page with empty sections, and only an unknown one a 404. One row is
    // enough to tell.
    ViewFilter only;
    only.machine = machine;
    std::vector<MachineSummary> found;
    if (!m_metrics.timed(StoreOp::Read, [&] { return m_store.machineSummaries(only, 1, found); }))
      return finish(req, connection, textReply(http::status::internal_server_error, "cannot read the store\n"),
                    "cannot read the store");
    if (found.empty())
      return finish(req, connection, textReply(http::status::not_found, "no such machine\n"), "no such machine");
  }
  const bool secrets = m_open || credential == Credential::Valid;
  Reply r;
  // Covers the exports as well as the page, since both format whatever the stored rows hold.
  try {
    if (csv || json) {
      std::string body;
      if (!exportView(m_store, m_metrics, q, json, secrets, PageLimits{}.exportRows, body, error))
        return finish(req, connection, textReply(http::status::internal_server_error, "cannot read the store\n"),
                      "cannot read the store");
      r = textReply(http::status::ok, body);
      r.res.set(http::field::content_type, json ? "application/json" : "text/csv; charset=utf-8");
      // Names the download after its view, as in ovl-statsd-apps.csv for a view called apps.
      // q.view must be set by now, as it is dereferenced.
      r.res.set(http::field::content_disposition, std::string("attachment; filename=\"ovl-statsd-") +
                                                      viewName(*q.view) + (json ? ".json\"" : ".csv\""));
      return finish(req, connection, std::move(r));
    }
    r = textReply(http::status::ok, renderPage(m_store, m_metrics, std::time(nullptr), secrets, q, machinePage));
  } catch (const std::exception&) {
    // Whatever a stored row holds, the page fails alone and the server goes on.
    r = textReply(http::status::internal_server_error, "cannot make the page\n");
    return finish(req, connection, std::move(r), "cannot make the page");
  }
  // Set only once the page is made; the error replies above keep the type textReply gives them.
  r.res.set(http::field::content_type, "text/html; charset=utf-8");
  return finish(req, connection, std::move(r));
}

}  // namespace statsd
