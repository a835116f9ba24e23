/*
 * Turns the query of a request into a PageQuery, and a PageQuery back into query text. parseQuery
 * first splits, decodes and collects the pairs in a map, where unknown and repeated names are
 * refused, and only then reads the values. The time zone is read before the dates, because a date
 * means a different second in each zone. The result is built aside and moved to out at the very
 * end, so a refused query leaves out as it was.
 */
#include "peers/statsd/Query.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

#include "peers/statsd/Numbers.h"
#include "peers/statsd/Text.h"

namespace statsd {

namespace {

// In bytes, counted after percent-decoding.
constexpr std::size_t kMaxApp = 256;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or one value: "%41" becomes 4 * 16 + 1 = 65, the letter A. A "%" without two
// hex digits after it, as in "50%" or "%4", fails the whole text, and out then holds only what
// came before it.
bool decode(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop itself steps over the "%".
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// A parameter's name as a reply may quote it: short, and printable ASCII only.
std::string quoted(const std::string& name) {
  std::string out;
  for (const char c : cutText(name, 40)) out += c > 0x20 && c < 0x7F ? c : '?';
  return "'" + out + "'";
}

// The length is tested first, so callers may ask about places past the end of s and get false.
bool allDigits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// std::stoi throws on a text that is no number, so allDigits must have passed for the same place
// first. Fields have at most four digits and cannot overflow.
int field(const std::string& s, std::size_t at, std::size_t n) { return std::stoi(s.substr(at, n)); }

// Seconds since 1970, or a date "YYYY-MM-DD" with an optional time "THH:MM" or "THH:MM:SS" (a
// space for the T too) in UTC or local time. A date alone as the end of a range means its whole
// day. nullopt when it is none of these or out of 1970 to 2199.
std::optional<std::int64_t> readWhen(const std::string& text, bool local, bool end) {
  // A negative number holds a "-" too, so it is tried as a date and refused there.
  if (text.find('-') == std::string::npos) return readTime(text);
  const std::size_t n = text.size();
  // The length is tested before any single character, which keeps text[4] and text[7] within the
  // text.
  if (!(n == 10 || n == 16 || n == 19) || !allDigits(text, 0, 4) || text[4] != '-' || !allDigits(text, 5, 2) ||
      text[7] != '-' || !allDigits(text, 8, 2))
    return std::nullopt;
  // Starts at zero, so a date alone means midnight.
  std::tm tm{};
  tm.tm_year = field(text, 0, 4) - 1900;
  tm.tm_mon = field(text, 5, 2) - 1;
  tm.tm_mday = field(text, 8, 2);
  if (n >= 16) {
    if ((text[10] != 'T' && text[10] != ' ') || !allDigits(text, 11, 2) || text[13] != ':' || !allDigits(text, 14, 2))
      return std::nullopt;
    tm.tm_hour = field(text, 11, 2);
    tm.tm_min = field(text, 14, 2);
    if (n == 19) {
      if (text[16] != ':' || !allDigits(text, 17, 2)) return std::nullopt;
      tm.tm_sec = field(text, 17, 2);
    }
  }
  // February has its leap length here, and the check below takes a day off in other years: 2023
  // gives 29 - 1 = 28, 2024 keeps 29. The month is checked before it is used as an index.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || year > 2199 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
      tm.tm_mday > kDays[tm.tm_mon] - (tm.tm_mon == 1 && !leap ? 1 : 0) || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  if (end && n == 10) ++tm.tm_mday;  // normalised by timegm and mktime
  // Lets mktime find out whether summer time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = local ? std::mktime(&tm) : timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // In a zone east of UTC, local midnight of 1970-01-01 lies before second 0 and is refused
  // although the year passed.
  const std::int64_t v = t;
  // The end of 2199's last day is 2200's first second, which an end may be.
  if (v < 0 || v > kTimeLimit || (v == kTimeLimit && !end)) return std::nullopt;
  return v;
}

const char* const kTimeForm = "seconds since 1970, or YYYY-MM-DD with an optional THH:MM[:SS], from 1970 to 2199";

}  // namespace

// parseQuery compares with these names as well, so changing one changes which queries are
// accepted.
const char* viewName(ViewName view) {
  switch (view) {
    case ViewName::Apps: return "apps";
    case ViewName::Machines: return "machines";
    case ViewName::Refused: return "refused";
    case ViewName::Messages: return "messages";
  }
  return "";
}

bool parseQuery(const std::string& query, bool withView, PageQuery& out, std::string& error) {
  std::map<std::string, std::string> values;
  std::size_t pos = 0;
  while (pos < query.size()) {
    // The last part has no "&" after it; end is then the size, and pos moves past it and ends the
    // loop.
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string part = query.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string name, value;
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its value. A part
    // without "=" is a name with an empty value.
    if (!decode(part.substr(0, eq), name) || (eq != std::string::npos && !decode(part.substr(eq + 1), value))) {
      error = "bad percent-encoding in the query";
      return false;
    }
    static const char* const kNames[] = {"app", "machine", "type", "from", "to", "tz", "view"};
    bool known = false;
    for (const char* k : kNames) known = known || (name == k && (withView || name != "view"));
    if (!known) {
      error = "unknown parameter " + quoted(name) + " (app, machine, type, from, to, tz" + (withView ? ", view" : "") +
              ")";
      return false;
    }
    // Empty values count too: "app=&app=x" is refused.
    if (!values.emplace(name, value).second) {
      error = name + " is given twice";
      return false;
    }
  }
  // The pointer leads into values and is good while that map lives. An absent parameter and an
  // empty one both give nullptr.
  auto given = [&](const char* name) -> const std::string* {
    const auto it = values.find(name);
    return it == values.end() || it->second.empty() ? nullptr : &it->second;
  };
  PageQuery q;
  if (const std::string* tz = given("tz")) {
    if (*tz != "utc" && *tz != "local") return error = "tz must be utc or local", false;
    q.local = *tz == "local";
  }
  if (const std::string* app = given("app")) {
    if (app->size() > kMaxApp) return error = "app is longer than " + std::to_string(kMaxApp) + " bytes", false;
    // Runs on the decoded bytes, so "%0A" is caught; bytes from 0x80 up pass, which lets UTF-8
    // names through.
    for (const unsigned char c : *app)
      if (c < 0x20 || c == 0x7F) return error = "app holds a control character", false;
    q.filter.app = *app;
  }
  if (const std::string* machine = given("machine")) {
    q.filter.machine = readInteger(*machine, 1, INT64_MAX);
    if (!q.filter.machine) return error = "machine must be a machine's number (1 or more)", false;
  }
  if (const std::string* type = given("type")) {
    if (*type == "event") q.filter.kind = MessageKind::Event;
    else if (*type == "action") q.filter.kind = MessageKind::Action;
    else if (*type == "machine") q.filter.kind = MessageKind::Machine;
    else return error = "type must be event, action or machine", false;
  }
  // Only "to" is read as an end. With from and to both 2024-01-01 the range therefore runs from
  // that midnight to the next and passes the order check below.
  for (const auto& [name, member, end] : {std::tuple{"from", &q.filter.from, false}, std::tuple{"to", &q.filter.to, true}}) {
    if (const std::string* text = given(name)) {
      *member = readWhen(*text, q.local, end);
      if (!*member) return error = std::string(name) + " must be " + kTimeForm, false;
    }
  }
  if (q.filter.from && q.filter.to && *q.filter.from >= *q.filter.to) return error = "from must be before to", false;
  if (withView) {
    const std::string* view = given("view");
    for (ViewName v : {ViewName::Apps, ViewName::Machines, ViewName::Refused, ViewName::Messages})
      if (view && *view == viewName(v)) q.view = v;
    if (!q.view) return error = "view must be apps, machines, refused or messages", false;
  }
  out = std::move(q);
  return true;
}

// The view is not written, and UTC is left out because it is the default. Times go out as seconds,
// which mean the same in either zone.
std::string queryOf(const PageQuery& q, bool withMachine) {
  std::string out;
  const ViewFilter& f = q.filter;
  if (f.app) out += "&app=" + queryEncode(*f.app);
  if (f.machine && withMachine) out += "&machine=" + std::to_string(*f.machine);
  if (f.kind)
    out += std::string("&type=") + (*f.kind == MessageKind::Event    ? "event"
                                    : *f.kind == MessageKind::Action ? "action"
                                                                     : "machine");
  if (f.from) out += "&from=" + std::to_string(*f.from);
  if (f.to) out += "&to=" + std::to_string(*f.to);
  if (q.local) out += "&tz=local";
  return out;
}

}  // namespace statsd
