/*
 * Keeps the server's counts under one mutex and writes them out as one Prometheus text. Callers
 * add to maps keyed by label and to two histograms; text() walks fixed lists of labels and looks
 * each one up, so a label outside those lists would be counted and never shown. Apart from that, a
 * refusal note is turned into its label by its opening words, and a token bucket decides whether
 * one more refused post is kept.
 */
#include "peers/statsd/Metrics.h"

#include <algorithm>
#include <cstdio>

#include "peers/statsd/Numbers.h"

namespace statsd {

namespace {

// Every label typeLabel can return has to stand here, or text() leaves its count out.
const char* const kTypes[] = {"event", "action", "machine_description", "other", "unreadable"};
// The same holds for the codes of refusalCode; received() and refused() check no label themselves.
const char* const kCodes[] = {"not_json",       "not_envelope", "bad_app_id", "bad_number",
                              "not_deciphered", "too_large",    "malformed",  "other"};

// An unreadable message is "unreadable" whatever its type says. Otherwise "3" gives event, "5"
// action, "7" machine_description, and "6", "-1" or a text that is no number gives other.
std::string typeLabel(const std::string& msgType, bool readable) {
  if (!readable) return "unreadable";
  const auto t = readInt32(msgType);
  if (t && *t >= 0 && *t <= 4) return "event";
  if (t && *t == 5) return "action";
  if (t && *t == 7) return "machine_description";
  return "other";
}

// Nine significant digits without trailing zeros: 0.0025 stays "0.0025" and 1.0 becomes "1", which
// keeps the le labels short and stable.
std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Metrics::received(const std::string& msgType, bool readable) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_received[typeLabel(msgType, readable)];
}

void Metrics::refused(const std::string& code) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_refused[code];
}

void Metrics::notKept() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_notKept;
}

void Metrics::storeTime(StoreOp op, std::chrono::steady_clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  const std::lock_guard<std::mutex> lock(m_mutex);
  Histogram& h = op == StoreOp::Read ? m_read : m_write;
  // A call counts in the first bucket whose bound it does not pass: 0.003 s goes to the one of
  // 0.005. One longer than 1 s goes to none, and shows only in count and so in the +Inf line.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (s <= kBuckets[i]) {
      ++h.counts[i];
      break;
    }
  }
  ++h.count;
  h.sum += s;
}

std::string Metrics::text() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::string out;
  // A label not counted yet reads as 0, so each series is there from the first scrape on.
  auto value = [](const std::map<std::string, std::int64_t>& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? std::int64_t{0} : it->second;
  };
  family(out, "ovl_statsd_messages_received_total", "counter",
         "Messages stored since the start, by type (unreadable: did not decipher).");
  for (const char* t : kTypes)
    out += std::string("ovl_statsd_messages_received_total{type=\"") + t + "\"} " +
           std::to_string(value(m_received, t)) + "\n";
  family(out, "ovl_statsd_posts_refused_total", "counter", "Posts answered with a 4xx since the start, by reason.");
  for (const char* c : kCodes)
    out += std::string("ovl_statsd_posts_refused_total{reason=\"") + c + "\"} " + std::to_string(value(m_refused, c)) +
           "\n";
  family(out, "ovl_statsd_refused_posts_not_kept_total", "counter",
         "Refused posts counted but not kept for the page, over the budget of a minute.");
  out += "ovl_statsd_refused_posts_not_kept_total " + std::to_string(m_notKept) + "\n";
  family(out, "ovl_statsd_store_seconds", "histogram", "Time taken by calls of the store, reads and writes apart.");
  for (const auto& [op, h] : {std::pair{"read", &m_read}, std::pair{"write", &m_write}}) {
    // Prometheus wants each bucket to include the smaller ones, while counts holds each alone:
    // counts of 1, 0, 2 are written as 1, 1, 3.
    std::int64_t cumulative = 0;
    const std::string label = std::string("op=\"") + op + "\"";
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += h->counts[i];
      out += "ovl_statsd_store_seconds_bucket{" + label + ",le=\"" + number(kBuckets[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "ovl_statsd_store_seconds_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(h->count) + "\n";
    out += "ovl_statsd_store_seconds_sum{" + label + "} " + number(h->sum) + "\n";
    out += "ovl_statsd_store_seconds_count{" + label + "} " + std::to_string(h->count) + "\n";
  }
  return out;
}

// Compares only the start of the note, and the first prefix that fits wins. Rewording the start of
// a note elsewhere moves its posts to "other".
std::string refusalCode(const std::string& note) {
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"body is not JSON", "not_json"},
      {"body is not an envelope", "not_envelope"},
      {"app_id is not", "bad_app_id"},
      {"msg_type is not", "bad_number"},
      {"timestamp out of range", "bad_number"},
      {"action ", "bad_number"},
      {"data does not decipher", "not_deciphered"},
      {"body over the limit", "too_large"},
      {"header over the limit", "too_large"},
      {"malformed request", "malformed"},
  };
  for (const auto& [prefix, code] : kPrefixes)
    if (note.rfind(prefix, 0) == 0) return code;
  return "other";
}

// Refills by the time gone by, then takes one token if a whole one is there. With 60 a minute, an
// empty budget has 2 tokens after 2 seconds; the cap keeps a long quiet time from saving up more
// than one minute's worth.
bool RefusalBudget::take(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_started && now > m_last) {
    const double minutes = std::chrono::duration<double>(now - m_last).count() / 60.0;
    m_tokens = std::min<double>(m_perMinute, m_tokens + minutes * m_perMinute);
  }
  // The mark never moves back. A caller whose now is older than another's gets no refill, and the
  // same stretch of time is not credited twice.
  if (!m_started || now > m_last) m_last = now;
  m_started = true;
  // A fraction of a token stays for the next call.
  if (m_tokens < 1) return false;
  m_tokens -= 1;
  return true;
}

}  // namespace statsd
