/*
 * Cuts a byte stream into JSON object texts by following braces and strings, without checking the
 * grammar inside. An object may span several feed calls, since state, depth and buffered bytes
 * persist between them. Pieces are appended to the caller's vector in stream order, and finish
 * ends the stream and readies the framer for another.
 */
#include "logserver/MessageFramer.h"

namespace ZEL {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// A limit of 0 becomes 1, under which even "{}" overflows at its second byte.
MessageFramer::MessageFramer(std::size_t maxPending) : maxPending_(maxPending == 0 ? 1 : maxPending) {}

void MessageFramer::flushGarbage(std::vector<Piece>& out) {
  while (!buf_.empty() && isSpace(buf_.back())) buf_.pop_back();
  if (!buf_.empty()) out.push_back({Kind::Rejected, std::move(buf_)});
  buf_.clear();
  state_ = State::Between;
}

void MessageFramer::feed(const char* data, std::size_t size, std::vector<Piece>& out) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::Garbage:
        if (c != '{' && c != '\0') {
          buf_.push_back(c);
          if (buf_.size() >= maxPending_) flushGarbage(out);
          break;
        }
        // The flush leaves the state at Between, so the same '{' goes on to open an object, while
        // a NUL is just dropped.
        flushGarbage(out);
        [[fallthrough]];
      case State::Between:
        if (c == '{') {
          state_ = State::InObject;
          buf_.assign(1, c);
          depth_ = 1;
          inString_ = false;
          escape_ = false;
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
        bool closed = false;
        // Braces inside strings don't count: in {"a":"\"}"} the escaped quote keeps the string
        // open, so only the last brace brings depth to 0.
        if (inString_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{') {
          ++depth_;
        } else if (c == '}') {
          closed = --depth_ == 0;
        }
        // Tested before closed: with a limit of 4, {"a"} overflows on its final brace and yields
        // no Message as well.
        if (state_ == State::InObject && buf_.size() > maxPending_) {
          // Keep following the object's structure without keeping its bytes, so that the next
          // object on the stream is found again.
          out.push_back({Kind::Overflow, std::string(), buf_.size()});
          buf_.clear();
          buf_.shrink_to_fit();
          state_ = State::Skipping;
        }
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
  // An object being skipped adds nothing here, as its Overflow piece was already issued.
  if (state_ == State::InObject && !buf_.empty()) out.push_back({Kind::Rejected, std::move(buf_)});
  if (state_ == State::Garbage) flushGarbage(out);
  buf_.clear();
  state_ = State::Between;
  depth_ = 0;
  inString_ = false;
  escape_ = false;
}

}  // namespace ZEL
