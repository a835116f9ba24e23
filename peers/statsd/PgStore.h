// The store on PostgreSQL, through libpq, for a fleet: several ovl-statsd on one database share
// its rows and its configuration. Texts from outside are kept as bytes (bytea), byte for byte as
// they came, whatever their encoding. A batch is written with COPY in one transaction. A
// connection that broke (the server restarted) is opened again at the next call; a batch whose
// transaction had not reached COMMIT is then written again on the new one. Bounds and retention
// are kept in the background, by whichever server gets to them.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "peers/statsd/Store.h"

typedef struct pg_conn PGconn;

namespace statsd {

class PgStore : public Store {
 public:
  static constexpr int kSchemaVersion = 1;

  explicit PgStore(StoreBounds bounds = StoreBounds{}) : m_bounds(bounds) {}
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;
  // Connects, and creates or checks the tables (their version in schema_version).
  bool open(const std::string& url, std::string& error);

  bool write(std::vector<Write>& batch) override;
  bool addRefused(std::int64_t requestId, const RefusedRecord& refused) override;
  bool saveConfig(const std::string& text, std::int64_t& version) override;
  bool loadConfig(std::string& text, std::int64_t& version) override;
  bool deleteBefore(std::int64_t received) override;
  bool keepBounds() override;
  bool messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) override;
  bool lastMessages(const ViewFilter& filter, int limit, std::size_t maxText, std::vector<MessageRecord>& out) override;
  bool machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out) override;
  bool appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out) override;
  bool reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                     std::vector<ReportBucket>& out) override;
  bool machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out) override;
  bool refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out) override;
  bool messageCount(std::int64_t& count) override;
  std::string lastError() override;

  // One connection and the lock of its user: the committer writes on one while readers use the other.
  struct Link {
    std::mutex lock;
    PGconn* conn = nullptr;
    std::string error;
  };

 private:
  bool writeOnce(std::vector<Write>& batch, bool& again);
  bool fail(Link& link, const std::string& what);
  bool keepBoundsLocked(std::string& error);
  // Runs a query of messageColumns; their texts cut to maxText characters when it is not 0.
  bool readMessages(const std::string& sql, const std::vector<std::string>& params, std::size_t maxText,
                    std::vector<MessageRecord>& out);

  StoreBounds m_bounds;
  std::string m_url;
  Link m_writer, m_reader;
  std::mutex m_errorLock;
  std::string m_error;
};

}  // namespace statsd
