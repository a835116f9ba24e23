/*
 * Turns reads of arbitrary size into pieces, each a complete object or a record of what was
 * refused. feed drives a four-state machine byte by byte, and JsonScan decides where an object
 * closes; buf_, state_ and scan_ carry an unfinished object over to the next read. Calls must
 * therefore follow the order of the stream, with finish at its end. nestedDeeperThan runs the same
 * scan over one text, without a framer.
 */
#include "platform/core/MessageFramer.h"

namespace ovl::platform {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool nestedDeeperThan(const char* data, std::size_t size, std::size_t limit) {
  // Depth never exceeds the number of opening brackets: a flat message is done with at once.
  std::size_t opening = 0;
  // Brackets inside strings are counted too, so this is only an upper bound; the exact scan below
  // runs when it exceeds limit.
  for (std::size_t i = 0; i < size; ++i) opening += (data[i] == '{') | (data[i] == '[');
  if (opening <= limit) return false;
  JsonScan scan;
  for (std::size_t i = 0; i < size; ++i) {
    scan.step(data[i]);
    if (scan.nest > limit) return true;
  }
  return false;
}

bool JsonScan::step(char c) {
  if (inString) {
    if (escape)
      escape = false;
    else if (c == '\\')
      escape = true;
    else if (c == '"')
      inString = false;
    return false;
  }
  switch (c) {
    case '"':
      inString = true;
      return false;
    case '{':
      ++braces;
      ++nest;
      return false;
    case '[':
      ++nest;
      return false;
    case ']':
      if (nest > 0) --nest;
      return false;
    case '}':
      if (nest > 0) --nest;
      // Braces alone decide the end: for {"a":[{}]} they go 1, 2, 1, 0, and the last byte returns
      // true. A stray "}" outside an object leaves the count at 0 instead of wrapping round.
      return braces > 0 && --braces == 0;
    default:
      return false;
  }
}

MessageFramer::MessageFramer(std::size_t maxPending, std::size_t maxDepth)
    : maxPending_(maxPending == 0 ? 1 : maxPending), maxDepth_(maxDepth == 0 ? 1 : maxDepth) {}

void MessageFramer::flushGarbage(std::vector<Piece>& out) {
  while (!buf_.empty() && isSpace(buf_.back())) buf_.pop_back();
  if (!buf_.empty()) out.push_back({Kind::Rejected, std::move(buf_)});
  buf_.clear();
  state_ = State::Between;
}

// With {"a":1 held and {"b":2} read, the joined scan goes to 2 braces and back to 1, while the
// fresh scan closes, so the held text is rejected. With {"a": held and {"b":2}} read, the joined
// scan closes and the object is kept.
void MessageFramer::restartIfANewMessageBegins(const char* data, std::size_t size, std::vector<Piece>& out) {
  std::size_t first = 0;
  while (first < size && isSpace(data[first])) ++first;
  if (first == size || data[first] != '{') return;
  // A genuinely split message ends within the read that completes it: keep joining then.
  JsonScan joined = scan_;
  for (std::size_t i = 0; i < size && data[i] != '\0'; ++i)
    if (joined.step(data[i])) return;
  JsonScan fresh;
  for (std::size_t i = first; i < size && data[i] != '\0'; ++i) {
    if (fresh.step(data[i])) {
      // A skipped object was already reported as Overflow or TooDeep, so it gets no second piece.
      if (state_ == State::InObject) out.push_back({Kind::Rejected, std::move(buf_)});
      buf_.clear();
      scan_ = JsonScan{};
      state_ = State::Between;
      return;
    }
  }
}

void MessageFramer::feed(const char* data, std::size_t size, std::vector<Piece>& out) {
  if (state_ == State::InObject || state_ == State::Skipping) restartIfANewMessageBegins(data, size, out);
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::Garbage:
        if (c != '{' && c != '\0') {
          buf_.push_back(c);
          if (buf_.size() >= maxPending_) flushGarbage(out);
          break;
        }
        // The flush sets the state to Between, so falling through lets this same byte open an
        // object, or be ignored if it is NUL.
        flushGarbage(out);
        [[fallthrough]];
      case State::Between:
        if (c == '{') {
          state_ = State::InObject;
          buf_.assign(1, c);
          scan_ = JsonScan{};
          scan_.step(c);
        } else if (!isSpace(c) && c != '\0') {
          state_ = State::Garbage;
          buf_.assign(1, c);
        }
        break;
      case State::InObject:
      case State::Skipping: {
        if (c == '\0') {
          // No JSON text holds a raw NUL: the object is broken here.
          if (state_ == State::InObject) out.push_back({Kind::Rejected, std::move(buf_)});
          buf_.clear();
          state_ = State::Between;
          break;
        }
        if (state_ == State::InObject) buf_.push_back(c);
        const bool closed = scan_.step(c);
        // An object of exactly maxPending_ bytes still passes. The dropped count covers the bytes
        // up to this point, not those skipped later.
        if (state_ == State::InObject && (buf_.size() > maxPending_ || scan_.nest > maxDepth_)) {
          // Keep following the object's structure without keeping its bytes, so that the next
          // object on the stream is found again.
          out.push_back({scan_.nest > maxDepth_ ? Kind::TooDeep : Kind::Overflow, std::string(), buf_.size()});
          buf_.clear();
          buf_.shrink_to_fit();
          state_ = State::Skipping;
        }
        // When the closing byte itself breaks a bound, the state is already Skipping, so no
        // Message follows the Overflow piece.
        if (closed) {
          if (state_ == State::InObject) out.push_back({Kind::Message, std::move(buf_)});
          buf_.clear();
          state_ = State::Between;
        }
        break;
      }
    }
  }
  // Stray text is not carried over: it cannot become a message by what follows.
  if (state_ == State::Garbage) flushGarbage(out);
}

void MessageFramer::finish(std::vector<Piece>& out) {
  if (state_ == State::InObject && !buf_.empty()) out.push_back({Kind::Rejected, std::move(buf_)});
  if (state_ == State::Garbage) flushGarbage(out);
  buf_.clear();
  state_ = State::Between;
  scan_ = JsonScan{};
}

}  // namespace ovl::platform
