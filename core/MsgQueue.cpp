/*
 * Moves received reads from the pushing threads to one worker, which frames them into whole
 * documents and hands each to the target client. Both sides share two bounded queues and the
 * running flag under one lock, released while an item is processed. A push waits for room, and is
 * refused before start and after stop. The framer carries unfinished bytes from one read to the
 * next, so reads and connection starts must be processed in the order they were pushed.
 */
#include "core/MsgQueue.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "core/Client.h"
#include "core/msglog.h"
#include "platform/core/threads.h"

namespace BXNClient {

MsgQueue::MsgQueue(const Settings& settings) : settings_(settings) {}

MsgQueue::~MsgQueue() { MsgQueue::stop(); }

bool MsgQueue::running() const {
  std::lock_guard<std::mutex> g(lock_);
  return running_;
}

void MsgQueue::start() {
  std::lock_guard<std::mutex> s(startStop_);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return;
    running_ = true;
  }
  worker_ = ovl::platform::startThread([this] { run(); });
}

// The flag is cleared under the lock and then both conditions are notified, since the worker may
// sleep on empty queues and pushers on a full one. The worker itself must not call this: it would
// join its own thread.
void MsgQueue::stop() {
  std::lock_guard<std::mutex> s(startStop_);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ && !worker_.joinable()) return;
    running_ = false;
  }
  wake_.notify_all();
  room_.notify_all();
  if (worker_.joinable()) worker_.join();
}

template <class Queue>
bool MsgQueue::waitForRoom(std::unique_lock<std::mutex>& lock, const Queue& queue) {
  // A bound of 0 would never leave room, so it counts as 1.
  const std::size_t bound = settings_.queueChunks == 0 ? 1 : settings_.queueChunks;
  room_.wait(lock, [&] { return !running_ || queue.size() < bound; });
  return running_;
}

bool MsgQueue::pushRecvMsg(const std::string& chunk) {
  std::unique_lock<std::mutex> g(lock_);
  if (!waitForRoom(g, chunks_)) return false;
  preferNodes_ = false;
  chunks_.push_back({chunk, false});
  // The worker sleeps only when both queues are empty, so a push onto a non-empty queue needs no
  // wake-up.
  if (chunks_.size() == 1) wake_.notify_one();
  return true;
}

bool MsgQueue::pushConnectionStart() {
  std::unique_lock<std::mutex> g(lock_);
  if (!waitForRoom(g, chunks_)) return false;
  // The marker travels in the same queue as the reads, so the framer is reset after the old
  // connection's bytes and before the new one's.
  chunks_.push_back({std::string(), true});
  if (chunks_.size() == 1) wake_.notify_one();
  return true;
}

bool MsgQueue::pushMsgNode(const std::string& text, int value) {
  std::unique_lock<std::mutex> g(lock_);
  if (!waitForRoom(g, nodes_)) return false;
  preferNodes_ = true;
  nodes_.emplace_back(value, text);
  if (nodes_.size() == 1) wake_.notify_one();
  return true;
}

void MsgQueue::run() {
  std::unique_lock<std::mutex> g(lock_);
  while (running_) {
    if (nodes_.empty() && chunks_.empty()) {
      wake_.wait_for(g, settings_.queueWait);
      continue;
    }
    if (preferNodes_ && !nodes_.empty()) {
      auto node = std::move(nodes_.front());
      nodes_.pop_front();
      room_.notify_all();
      // The item is already off the queue, so pushers can go on while it is processed.
      g.unlock();
      processMsgNode(node.second, node.first);
      g.lock();
      continue;
    }
    if (!chunks_.empty()) {
      Chunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      room_.notify_all();
      g.unlock();
      if (chunk.connectionStart)
        resetFraming();
      else
        processMsgNode(chunk.bytes);
      g.lock();
    } else {
      // Only nodes are left; the next pass takes them.
      preferNodes_ = true;
    }
  }
  chunks_.clear();
  nodes_.clear();
  g.unlock();
  room_.notify_all();
  writeMsgLog(2, "%s", "Exit from msg work thread");
}

void MsgQueue::processMsgNode(const std::string&, int) { std::puts("Msg queue processMsgNode is not implemented."); }

void MsgQueue::processMsgNode(const std::string&) { std::puts("Msg queue processMsgNode is not implemented."); }

DefaultMsgQueue::DefaultMsgQueue(const Settings& settings)
    : MsgQueue(settings), framer_(settings.maxPending, settings.maxDepth) {}

// The worker calls this class's overrides and uses framer_, so it must be joined here; the base
// destructor would run after framer_ is gone.
DefaultMsgQueue::~DefaultMsgQueue() { MsgQueue::stop(); }

void DefaultMsgQueue::resetFraming() {
  std::vector<ovl::platform::MessageFramer::Piece> rest;
  framer_.finish(rest);
  if (!rest.empty()) writeMsgLog(3, "Dropped an unfinished document of the last connection, len=%zu", rest[0].text.size());
}

void DefaultMsgQueue::dispatch(const std::string& document, bool whole) {
  ++dispatched_;
  if (whole)
    writeMsgLog(2, "Process socket recviced msg, len=%u, total=%ld", static_cast<unsigned>(document.size()), dispatched_);
  else
    writeMsgLog(2, "Parsed sticky msg, len=%d, total=%ld", static_cast<int>(document.size()), dispatched_);
  if (target_) target_->notifyRecvMsg(document);
}

void DefaultMsgQueue::processMsgNode(const std::string& chunk) {
  using Kind = ovl::platform::MessageFramer::Kind;
  // Must be read before feed: bytes left from an earlier read mean that this chunk cannot be a
  // whole document by itself.
  const bool fresh = framer_.pending() == 0;
  std::vector<ovl::platform::MessageFramer::Piece> pieces;
  framer_.feed(chunk.data(), chunk.size(), pieces);
  // Trailing white space is not counted: {"a":1} with CR LF is 9 bytes, end drops to 7 and matches
  // the piece, so it goes out as whole.
  std::size_t end = chunk.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(chunk[end - 1]))) --end;
  // One read that is one whole document, as a correct peer mostly sends.
  if (fresh && framer_.pending() == 0 && pieces.size() == 1 && pieces[0].kind == Kind::Message &&
      pieces[0].text.size() == end) {
    dispatch(pieces[0].text, true);
    return;
  }
  writeMsgLog(2, "Start process recviced sticky msg, len=%u", static_cast<unsigned>(chunk.size()));
  for (const auto& piece : pieces) {
    switch (piece.kind) {
      case Kind::Message: dispatch(piece.text, false); break;
      case Kind::Overflow:
        writeMsgLog(4, "Dropped a document longer than %zu bytes, len=%zu", settings_.maxPending, piece.dropped);
        break;
      case Kind::TooDeep:
        writeMsgLog(4, "Dropped a document nested deeper than %zu levels, len=%zu", settings_.maxDepth, piece.dropped);
        break;
      case Kind::Rejected:
        writeMsgLog(3, "Dropped bytes that are not a document, len=%zu", piece.text.size());
        break;
    }
  }
  writeMsgLog(2, "%s", "Process socket received sticky msg Done.");
}

}  // namespace BXNClient
