// Connections counted per user (or per peer), so that one local user cannot take every connection
// of a server, and a budget for the log lines that anyone can cause.
#pragma once
#include "platform/core/userid.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovl::platform {

// At most `burst` lines at once, then one per `interval`; the lines held back are counted, so that
// the next line that goes out can say how many it stands for. Not locked: its owner locks.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogBudget(Clock::duration interval = std::chrono::seconds(1), unsigned burst = 1);

  // Whether a line may go out now. When it may, held is set to the lines held back since the last
  // one that went out, and the count starts again.
  bool take(std::uint64_t& held, Clock::time_point now = Clock::now());
  // The lines held back and not yet told, leaving none.
  std::uint64_t takeHeld();
  std::uint64_t held() const { return held_; }
  // True when take() would let a line out now (nothing spent since the budget was full).
  bool idle(Clock::time_point now = Clock::now()) const;

 private:
  void refill(Clock::time_point now);

  Clock::duration interval_;
  unsigned burst_;
  unsigned tokens_;
  Clock::time_point last_{};  // when tokens_ was last refilled
  std::uint64_t held_ = 0;
};

// The connections each peer holds, bounded in all and per peer, with a log budget per peer for the
// lines about that peer's refusals. A peer is a user id (UserShares), or whatever else a server
// tells its clients by, such as a remote address. Locked inside: any thread.
template <class Key>
class ConnectionShares {
 public:
  struct Bounds {
    std::size_t total = 0;     // connections of all peers together
    std::size_t perUser = 0;   // what one peer may hold
    // Root's connections are bounded by total alone, and the others together leave this many of
    // total free for root, so that no user can lock root out.
    bool rootExempt = false;
    std::size_t rootReserve = 0;
  };
  enum class Verdict { Taken, ServerFull, ShareTaken };

  explicit ConnectionShares(std::chrono::steady_clock::duration logInterval = std::chrono::minutes(1));

  // Counts one more connection of key, unless the bounds refuse it; root says whether key is root's.
  Verdict take(const Key& key, bool root, const Bounds& bounds);
  // Gives back a connection taken, with the bytes it had counted (see rebuffer).
  void release(const Key& key, std::size_t buffered = 0);
  // Moves what one connection of key counts of buffered bytes from `was` to `now`; the peer's new
  // total.
  std::size_t rebuffer(const Key& key, std::size_t was, std::size_t now);
  std::size_t connections() const;
  std::size_t connectionsOf(const Key& key) const;

  // Whether a line about key may be written now: one per log interval and peer. When it may, held
  // is set to the lines about key held back since the last one.
  bool logDue(const Key& key, std::uint64_t& held);
  // The peers with lines held back and their counts, leaving none.
  std::vector<std::pair<Key, std::uint64_t>> takeHeld();

 private:
  struct Share {
    std::size_t connections = 0;
    std::size_t buffered = 0;
  };
  mutable std::mutex mutex_;
  std::map<Key, Share> shares_;    // peers holding a connection
  std::map<Key, LogBudget> logs_;  // peers with a recent line; kept when their connections go
  std::size_t total_ = 0;
  std::chrono::steady_clock::duration logInterval_;
};

extern template class ConnectionShares<uid_t>;
extern template class ConnectionShares<std::string>;

// What a server keeps free for root when it is not told: a quarter of its connections.
constexpr std::size_t defaultRootReserve(std::size_t total) { return total / 4; }

// Shares by the user id of the client's socket; root is uid 0.
class UserShares : public ConnectionShares<uid_t> {
 public:
  using ConnectionShares::ConnectionShares;
  using ConnectionShares::take;
  Verdict take(uid_t uid, const Bounds& bounds) { return take(uid, uid == 0, bounds); }
};

}  // namespace ovl::platform
