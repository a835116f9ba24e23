// The one writer of ovl-statsd's store: the requests that the connection threads hand it are
// written many to a transaction (as many as have come while the last one committed), and each is
// answered, through its callback on this thread, only once its transaction has committed. Now and
// then, between transactions, it deletes what is past the retention age.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/statsd/Metrics.h"
#include "peers/statsd/Store.h"

namespace statsd {

struct CommitLimits {
  std::size_t maxBatch = 512;                       // requests in one transaction
  std::size_t maxBatchBytes = std::size_t{16} << 20;  // of their messages' texts
  std::optional<std::chrono::seconds> keep;          // how long what was received is kept; none: no age bound
  std::chrono::seconds retentionEvery{60};           // how often the age bound is applied
  std::chrono::seconds boundsEvery{10};              // how often a shared store is brought within its bounds
};

class Committer {
 public:
  // ok: the write committed (its ids are set); else error says why and nothing of it was stored.
  using Done = std::function<void(Write& write, bool ok, const std::string& error)>;

  // metrics, when given, counts the time of every transaction.
  Committer(Store& store, CommitLimits limits = CommitLimits{}, Metrics* metrics = nullptr);
  // Writes what it holds, answers it, and ends its thread.
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Any thread. The queue needs no bound of its own: a connection has one request in flight at most.
  void submit(Write write, Done done);
  // What it has written since it started: requests, and transactions that held them.
  std::uint64_t written() const;
  std::uint64_t transactions() const;
  void stop();

 private:
  struct Item {
    Write write;
    Done done;
  };
  void run();
  void commit(std::vector<Item>& items);
  void retain();

  Store& m_store;
  CommitLimits m_limits;
  Metrics* m_metrics;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Item> m_queue;
  bool m_stopping = false;
  std::uint64_t m_written = 0, m_transactions = 0;
  std::chrono::steady_clock::time_point m_retained{}, m_bounded{};
  std::thread m_thread;
};

}  // namespace statsd
