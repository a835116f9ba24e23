// What the operators' tools read of the service's requests to the statistics server. The record lives
// in REG_SZ values of HKLM "SOFTWARE\Hollicore\ZEL\3.0" beside "last_post" (the machine hive is
// root's alone, so a reader may trust it):
//   failed_posts_since_start, failed_fetches_since_start, failed_probes_since_start
//       requests of each kind that failed since the service started (decimal)
//   last_failed_request
//       "SECONDS KIND STATUS DETAIL" of the last one: seconds since 1970, "post", "strategy" or
//       "probe", the HTTP status of its last reply (0: none came) and what went wrong, in words
// A failure's values are written at most once a second: what comes within the second of the last write
// is written with the next request after it, or when the record ends with the service's stop.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ZEL {

enum class RequestKind { Post, StrategyFetch, Probe };

struct FailedRequest {
  std::int64_t time = 0;  // seconds since 1970, by the machine's clock
  RequestKind kind = RequestKind::Post;
  long status = 0;     // the HTTP status of the last reply; 0 when no reply came
  std::string detail;  // what went wrong, in words; empty when the status says it
};

// What the record holds, as a reader finds it.
struct RequestFailures {
  std::int64_t posts = 0, fetches = 0, probes = 0;  // since the service started
  std::optional<FailedRequest> last;
};

// "post", "strategy fetch", "probe".
const char* requestKindName(RequestKind kind);

// The writing side, owned by the service's HTTP client and called by one thread at a time.
class RequestRecord {
 public:
  static constexpr const char* kFailedPostsValue = "failed_posts_since_start";
  static constexpr const char* kFailedFetchesValue = "failed_fetches_since_start";
  static constexpr const char* kFailedProbesValue = "failed_probes_since_start";
  static constexpr const char* kLastFailedValue = "last_failed_request";
  // The longest detail kept; a longer one is cut.
  static constexpr std::size_t kMaxDetail = 300;

  // The counts since the start begin at 0.
  RequestRecord();
  // Writes what is held back.
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // A request that got a 2xx answer; for a post "last_post", at most once a second.
  void succeeded(RequestKind kind, std::int64_t now);
  void failed(RequestKind kind, long status, const std::string& detail, std::int64_t now);

  static RequestFailures read();

 private:
  // Writes the counts and the last failure; now is the second of the write.
  void writeFailures(std::int64_t now);

  std::int64_t m_counts[3] = {0, 0, 0};
  FailedRequest m_last;
  bool m_pending = false;          // a failure not written yet
  std::int64_t m_failureWritten = -1;  // the second of the last write
  std::int64_t m_lastPostSaved = 0;
  bool m_lastPostUnsaved = false;  // said once in the log
};

}  // namespace ZEL
