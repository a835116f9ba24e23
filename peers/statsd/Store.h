// ovl-statsd's own SQLite file: every request it answered, every message it received (the
// envelope as posted and the plain message) and every action row of those messages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace statsd {

struct RequestRecord {
  std::uint64_t connection = 0;  // which TCP connection carried it, counted from 1
  std::string method;
  std::string target;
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
  std::optional<std::int64_t> appId;  // none for a bare message
  bool bare = false;
  bool deciphered = false;
  std::string msgType;
  std::string envelope;  // the body as posted
  std::optional<std::string> message;  // the plain message, when it could be read
};

class Store {
 public:
  ~Store();
  // Opens (creating) the file and its tables; false with a reason when it cannot.
  bool open(const std::string& path, std::string& error);

  // Each write is one transaction; false (and nothing stored) when it fails.
  bool addRequest(const RequestRecord& request, std::int64_t& id);
  bool setStatus(std::int64_t requestId, int status);
  bool addMessage(std::int64_t requestId, const MessageRecord& message, const std::vector<ActionRecord>& actions,
                  std::int64_t& id);
  // Messages with an id above after, in id order, at most limit of them.
  bool messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out);
  const std::string& lastError() const { return m_error; }

 private:
  bool exec(const char* sql);
  sqlite3* m_db = nullptr;
  std::string m_error;
};

}  // namespace statsd
