// ovl-statsd's store: every request it answered, every message it received (the envelope as
// posted and the plain message) and every action row of those messages, within its bounds: past
// them the oldest rows go, and each deletion is said on stderr with its count. It also holds the
// configuration the servers answer with.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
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

// One request as it is answered: its record (with the status of its answer) and the message it
// carried, when it carried one; the ids are set once it is written.
struct Write {
  RequestRecord request;
  std::optional<MessageRecord> message;
  std::vector<ActionRecord> actions;
  std::int64_t requestId = 0, messageId = 0;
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

// What ovl-statsd keeps, behind one interface: SQLite (a file of its own, the default) or
// PostgreSQL (shared by several servers). Every call may come from any thread.
class Store {
 public:
  static constexpr std::size_t kMaxTarget = 1024;

  virtual ~Store() = default;
  // The store that where names: a postgresql:// (or postgres://) URL, else the path of a SQLite
  // file. Created (its tables and their version) when new, and brought within the bounds; null
  // with a reason when it cannot be opened.
  static std::unique_ptr<Store> open(const std::string& where, StoreBounds bounds, std::string& error);
  static bool isPostgres(const std::string& where);

  // Writes every request of the batch, with its message, in one transaction; false (and nothing
  // stored) when it fails.
  virtual bool write(std::vector<Write>& batch) = 0;
  // Keeps a refused post (its reason and body cut to the bound), the oldest going past the bound.
  virtual bool addRefused(std::int64_t requestId, const RefusedRecord& refused) = 0;
  // The configuration that every server on this store answers with (the text of a configuration
  // document), and its version, counted up at every save; version 0 and no text when none was saved.
  virtual bool saveConfig(const std::string& text, std::int64_t& version) = 0;
  virtual bool loadConfig(std::string& text, std::int64_t& version) = 0;
  // Deletes the messages and requests received before the time (seconds since 1970), and says so.
  virtual bool deleteBefore(std::int64_t received) = 0;
  // Deletes the oldest rows past the bounds, and says so; a store that keeps them at every write
  // has nothing to do here.
  virtual bool keepBounds() { return true; }

  // Messages with an id above after, in id order, at most limit of them.
  virtual bool messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) = 0;
  // The views of the page and its exports, each within a filter and at most limit rows.
  // The newest messages first, their texts cut to maxText characters.
  virtual bool lastMessages(const ViewFilter& filter, int limit, std::size_t maxText,
                            std::vector<MessageRecord>& out) = 0;
  // The newest machine description (type 7) of each machine, newest first.
  virtual bool machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out) = 0;
  // Applications that reported events or actions, a row per name, version and machine.
  virtual bool appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out) = 0;
  // The reports counted in slices of width seconds from the time stamp from on, in the order of
  // appSummaries; reports out of range are not counted.
  virtual bool reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                             std::vector<ReportBucket>& out) = 0;
  // The machines with messages the filter takes (its time range by reception), by number.
  virtual bool machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out) = 0;
  // Refused posts, the newest first; only the filter's time range applies.
  virtual bool refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out) = 0;
  virtual bool messageCount(std::int64_t& count) = 0;
  // The last error of any thread's call (the store is shared: another's may come between).
  virtual std::string lastError() = 0;
};

// The SQLite file: within its bounds after every write, the oldest rows deleted past them.
class SqliteStore : public Store {
 public:
  explicit SqliteStore(StoreBounds bounds = StoreBounds{}) : m_bounds(bounds) {}
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  // Opens (creating) the file and its tables, and brings what it holds within the bounds; false
  // with a reason when it cannot.
  bool open(const std::string& path, std::string& error);

  bool write(std::vector<Write>& batch) override;
  bool addRefused(std::int64_t requestId, const RefusedRecord& refused) override;
  bool saveConfig(const std::string& text, std::int64_t& version) override;
  bool loadConfig(std::string& text, std::int64_t& version) override;
  bool deleteBefore(std::int64_t received) override;
  bool messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) override;
  bool lastMessages(const ViewFilter& filter, int limit, std::size_t maxText, std::vector<MessageRecord>& out) override;
  bool machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out) override;
  bool appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out) override;
  bool reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                     std::vector<ReportBucket>& out) override;
  bool machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out) override;
  bool refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out) override;
  bool messageCount(std::int64_t& count) override;
  std::string lastError() override {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_error;
  }

 private:
  struct Statements;
  bool exec(const char* sql);
  bool insertRequest(Statements& st, const RequestRecord& r, std::int64_t& id);
  bool insertMessage(Statements& st, std::int64_t requestId, const MessageRecord& m,
                     const std::vector<ActionRecord>& actions, std::int64_t& id);
  void trim();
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
  // The committer writes while the page and the admin interface read, from other threads.
  std::recursive_mutex m_lock;
  sqlite3* m_db = nullptr;
  std::string m_error;
  std::int64_t m_requests = 0, m_messages = 0, m_messageBytes = 0, m_refused = 0;  // what the file holds
};

}  // namespace statsd
