// Cuts a connection's byte stream into whole JSON objects: braces are matched outside strings, and
// escapes inside strings are honoured. No I/O and no logging, so it can be tested and fuzzed alone.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace ovl::platform {

// Deepest nesting of objects and arrays that a message may have; the JSON reader recurses once
// per level.
constexpr std::size_t kMaxJsonDepth = 64;

// Whether the JSON text nests objects and arrays deeper than limit (strings are skipped).
bool nestedDeeperThan(const char* data, std::size_t size, std::size_t limit = kMaxJsonDepth);

// Where a scan of JSON text stands: open objects and arrays outside strings.
struct JsonScan {
  std::size_t braces = 0;  // open objects
  std::size_t nest = 0;    // open objects and arrays
  bool inString = false;
  bool escape = false;
  // Takes one byte; true when it closes the outermost object.
  bool step(char c);
};

class MessageFramer {
 public:
  static constexpr std::size_t kMaxPending = 64 * 1024;

  enum class Kind {
    Message,   // one whole object, from its "{" to its matching "}"
    Rejected,  // bytes that cannot be a message (stray text, an object broken by a NUL, an
               // unfinished object that a new message at the start of a read replaced)
    Overflow,  // an object longer than the bound; its bytes were dropped (count in `dropped`)
    TooDeep,   // an object nested deeper than the depth bound; its bytes were dropped
  };
  struct Piece {
    Kind kind;
    std::string text;
    std::size_t dropped = 0;
  };

  explicit MessageFramer(std::size_t maxPending = kMaxPending, std::size_t maxDepth = kMaxJsonDepth);

  // Scans size bytes (one read) and appends every piece completed by them to out; an unfinished
  // object is kept for the next call. White space and NUL bytes between objects are skipped
  // silently. An unfinished object costs only itself: when a read begins with an object that is
  // complete within the read, and the held object would not end within it, the held one is
  // rejected and the read framed from its start.
  void feed(const char* data, std::size_t size, std::vector<Piece>& out);
  // The stream has ended: an unfinished object becomes a Rejected piece; the state is reset.
  void finish(std::vector<Piece>& out);

  // Bytes of the unfinished object held.
  std::size_t pending() const { return buf_.size(); }

 private:
  enum class State { Between, Garbage, InObject, Skipping };

  void flushGarbage(std::vector<Piece>& out);
  void restartIfANewMessageBegins(const char* data, std::size_t size, std::vector<Piece>& out);

  std::size_t maxPending_;
  std::size_t maxDepth_;
  State state_ = State::Between;
  std::string buf_;  // the object or stray text being gathered
  JsonScan scan_;
};

}  // namespace ovl::platform
