// What the page and its exports read from the store: one plain struct per row of a view, and the
// filter that every view takes. The store fills them; nothing here knows SQL or HTML.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace statsd {

// The kinds of message a reporter posts, by their msg_type.
enum class MessageKind { Event, Action, Machine };

// The name a page and an export give a msg_type: "event" (0 to 4), "action" (5), "machine
// description" (7), else "type N" (or "-" when none could be read).
std::string typeName(const std::string& msgType);

// Which rows a view shows; a member left empty does not filter. from is inclusive, to exclusive,
// both seconds since 1970: reports by their own time stamp, messages and refused posts by the time
// they were received.
struct ViewFilter {
  std::optional<std::string> app;       // an application's name
  std::optional<std::int64_t> machine;  // the number the store gave a machine
  std::optional<MessageKind> kind;
  std::optional<std::int64_t> from, to;
};

// One machine: every device id a deciphered or bare message came with (the empty one too) gets a
// number of its own, kept while the store holds a message of it.
struct MachineSummary {
  std::int64_t id = 0;
  std::string deviceId;
  std::int64_t messages = 0;            // of those the filter takes
  std::int64_t firstSeen = 0, lastSeen = 0;  // when they were received
  std::optional<std::int64_t> description;  // the id of its newest machine description, if any
};

// A post that was answered with a 4xx: when, the status, why (this server's own words), and the
// first bytes of its body.
struct RefusedRecord {
  std::int64_t id = 0;
  std::int64_t received = 0;
  int status = 0;
  std::string reason;  // what the log says
  std::string code;    // the reason's short name, as /metrics counts it
  std::string body;    // kept up to StoreBounds::refusedText bytes
  std::int64_t bodyBytes = 0;
};

}  // namespace statsd
