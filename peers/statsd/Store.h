// ovl-statsd's own SQLite file: every request it answered, every message it received (the
// envelope as posted and the plain message) and every action row of those messages, within its
// bounds: past them the oldest rows go, and each deletion is said on stderr with its count.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peers/statsd/Views.h"

struct sqlite3;

namespace statsd {

// What the file keeps at most. Each bound is checked after every write; when one is passed, the
// oldest rows go until a tenth of the bound is free again, so deletions come in a few big steps.
struct StoreBounds {
  std::int64_t rows = 100000;  // requests, and messages (their action rows go with them)
  std::int64_t bytes = std::int64_t{256} << 20;  // of the messages' texts, envelope and plain message
  std::int64_t refusedRows = 1000;  // refused posts
  std::size_t refusedText = 512;    // of a refused post's reason, and of its body
};

struct RequestRecord {
  std::uint64_t connection = 0;  // which TCP connection carried it, counted from 1
  std::string method;
  std::string target;  // kept up to kMaxTarget bytes
  std::string contentType;
  std::string connectionHeader;
  std::int64_t bodyBytes = 0;
  int status = 0;
};

struct ActionRecord {
  std::string key, count, data, timestamp;
};

struct MessageRecord {
  std::int64_t id = 0;
  std::int64_t received = 0;  // seconds since 1970 by this server's clock
  std::optional<std::int64_t> appId;  // none for a bare message
  bool bare = false;
  bool deciphered = false;
  std::string msgType;
  std::string envelope;  // the body as posted
  std::optional<std::string> message;  // the plain message, when it could be read
  // The device id it came with (empty when it had none); none when it could not be read.
  std::optional<std::string> deviceId;
  std::optional<std::int64_t> machine;  // the machine's number, as the store gives it back
  std::int64_t textBytes = 0;  // of the message, or of the envelope when there is none, uncut
};

// What the page shows of one application on one machine: its events and action rows, by name and
// version.
struct AppSummary {
  std::string name, version;
  std::optional<std::int64_t> machine;  // none for reports of an older file that named no machine
  std::optional<std::int64_t> appId;  // the numeric id it was posted under, none when bare
  std::int64_t events = 0, actions = 0;
  std::int64_t first = 0, last = 0;  // time stamps of its reports, of those in range
  std::int64_t outOfRange = 0;  // reports whose time stamp is out of range (kept from older versions)
};

// Reports of one application of one kind in one slice of time.
struct ReportBucket {
  std::string name, version;
  std::optional<std::int64_t> machine;
  bool action = false;  // else an event
  std::int64_t bucket = 0;  // (time stamp - from) / width
  std::int64_t count = 0;
};

class Store {
 public:
  static constexpr std::size_t kMaxTarget = 1024;

  explicit Store(StoreBounds bounds = StoreBounds{}) : m_bounds(bounds) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Opens (creating) the file and its tables, and brings what it holds within the bounds; false
  // with a reason when it cannot.
  bool open(const std::string& path, std::string& error);

  // Each write is one transaction; false (and nothing stored) when it fails.
  bool addRequest(const RequestRecord& request, std::int64_t& id);
  bool setStatus(std::int64_t requestId, int status);
  bool addMessage(std::int64_t requestId, const MessageRecord& message, const std::vector<ActionRecord>& actions,
                  std::int64_t& id);
  // Messages with an id above after, in id order, at most limit of them.
  bool messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out);
  // Keeps a refused post (its reason and body cut to the bound), the oldest going past the bound.
  bool addRefused(std::int64_t requestId, const RefusedRecord& refused);

  // The views of the page and its exports, each within a filter and at most limit rows.
  // The newest messages first, their texts cut to maxText characters.
  bool lastMessages(const ViewFilter& filter, int limit, std::size_t maxText, std::vector<MessageRecord>& out);
  // The newest machine description (type 7) of each machine, newest first.
  bool machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out);
  // Applications that reported events or actions, a row per name, version and machine.
  bool appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out);
  // The reports counted in slices of width seconds from the time stamp from on, in the order of
  // appSummaries; reports out of range are not counted.
  bool reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                     std::vector<ReportBucket>& out);
  // The machines with messages the filter takes (its time range by reception), by number.
  bool machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out);
  // Refused posts, the newest first; only the filter's time range applies.
  bool refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out);
  bool messageCount(std::int64_t& count);
  const std::string& lastError() const { return m_error; }

 private:
  bool exec(const char* sql);
  bool readMessages(const std::string& tail, std::int64_t after, int limit, std::vector<MessageRecord>& out,
                    const ViewFilter& filter = {}, std::size_t maxText = 0);
  bool count(const char* sql, std::int64_t& out);
  // Deletes the oldest requests or messages when a bound is passed, and says so.
  bool trimRequests();
  bool trimMessages();
  bool trimRefused();
  // Deletes the oldest rows of table while it holds more than bound, and says so.
  bool trimOldest(const char* table, const char* what, std::int64_t& held, std::int64_t bound);
  // Gives the messages that an older version wrote their machines.
  bool giveMachines();

  StoreBounds m_bounds;
  sqlite3* m_db = nullptr;
  std::string m_error;
  std::int64_t m_requests = 0, m_messages = 0, m_messageBytes = 0, m_refused = 0;  // what the file holds
};

}  // namespace statsd
