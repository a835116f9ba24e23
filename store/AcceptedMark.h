// What the statistics server has accepted and the database still holds: the table and the id of the
// last row of the last accepted message, in a small file beside the database. An upload pass writes
// it after every accepted message and deletes the accepted rows every few messages; a mark outlives
// the process that wrote it (it is in the system's cache once written), so after a crash the next
// start deletes what was accepted before posting anything, and only the message whose answer was
// lost goes again. It is not synced: a power cut may lose it, and then the rows since the last
// synced delete go again. Thread-safe.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace ZEL {

class AcceptedMark {
 public:
  struct Mark {
    std::string table;
    std::int64_t lastId = 0;
  };
  // The record has a fixed size, so that a rewrite never changes the file's length; a table whose
  // name does not fit cannot be marked.
  static constexpr std::size_t kRecordSize = 512;

  AcceptedMark() = default;
  ~AcceptedMark();
  AcceptedMark(const AcceptedMark&) = delete;
  AcceptedMark& operator=(const AcceptedMark&) = delete;

  // Opens (or makes) the file at path, a regular file of this user's; false when it cannot, and
  // every put() then fails.
  bool open(const std::string& path);
  void close();
  // What the file holds: nothing when it is empty or cleared; unreadable set when it holds a
  // record that is not whole (a power cut in its write), which is then ignored.
  std::optional<Mark> read(bool& unreadable);
  // Writes the mark; false when it could not be written (the caller then deletes at once).
  bool put(const std::string& table, std::int64_t lastId);
  bool clear();

  // The record's text for a mark, and the mark of a record's text (for the tests).
  static std::string record(const std::string& table, std::int64_t lastId);
  static std::optional<Mark> parse(const std::string& text, bool& unreadable);

 private:
  bool writeRecord(const std::string& text);

  std::mutex m_lock;
  std::FILE* m_file = nullptr;
};

}  // namespace ZEL
