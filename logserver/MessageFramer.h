// Cuts a connection's byte stream into whole JSON objects: braces are matched outside strings, and
// escapes inside strings are honoured. No I/O and no logging, so it can be tested and fuzzed alone.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace ZEL {

class MessageFramer {
 public:
  static constexpr std::size_t kMaxPending = 64 * 1024;

  enum class Kind {
    Message,   // one whole object, from its "{" to its matching "}"
    Rejected,  // bytes that cannot be a message (stray text, an object broken by a NUL)
    Overflow,  // an object longer than the bound; its bytes were dropped (count in `dropped`)
  };
  struct Piece {
    Kind kind;
    std::string text;
    std::size_t dropped = 0;
  };

  explicit MessageFramer(std::size_t maxPending = kMaxPending);

  // Scans size bytes and appends every piece completed by them to out; an unfinished object is kept
  // for the next call. White space and NUL bytes between objects are skipped silently.
  void feed(const char* data, std::size_t size, std::vector<Piece>& out);
  // The stream has ended: an unfinished object becomes a Rejected piece; the state is reset.
  void finish(std::vector<Piece>& out);

  // Bytes of the unfinished object held.
  std::size_t pending() const { return buf_.size(); }

 private:
  enum class State { Between, Garbage, InObject, Skipping };
  void flushGarbage(std::vector<Piece>& out);

  std::size_t maxPending_;
  State state_ = State::Between;
  std::string buf_;  // the object or stray text being gathered
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

}  // namespace ZEL
