#include "peers/statsd/Committer.h"

#include <cstdio>
#include <ctime>

namespace statsd {

namespace {

std::size_t bytesOf(const Write& w) {
  return w.message ? w.message->envelope.size() + (w.message->message ? w.message->message->size() : 0) : 0;
}

}  // namespace

Committer::Committer(Store& store, CommitLimits limits, Metrics* metrics)
    : m_store(store), m_limits(limits), m_metrics(metrics) {
  m_thread = std::thread([this] { run(); });
}

Committer::~Committer() { stop(); }

void Committer::stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void Committer::submit(Write write, Done done) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back({std::move(write), std::move(done)});
  }
  m_wake.notify_one();
}

std::uint64_t Committer::written() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_written;
}

std::uint64_t Committer::transactions() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_transactions;
}

void Committer::run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_wake.wait_for(lock, std::chrono::seconds(1), [&] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) {
      if (m_stopping) return;
      lock.unlock();
      retain();
      lock.lock();
      continue;
    }
    std::vector<Item> items;
    std::size_t bytes = 0;
    while (!m_queue.empty() && items.size() < m_limits.maxBatch &&
           (items.empty() || bytes + bytesOf(m_queue.front().write) <= m_limits.maxBatchBytes)) {
      bytes += bytesOf(m_queue.front().write);
      items.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    lock.unlock();
    commit(items);
    retain();
    lock.lock();
  }
}

void Committer::commit(std::vector<Item>& items) {
  std::vector<Write> batch;
  batch.reserve(items.size());
  for (Item& i : items) batch.push_back(std::move(i.write));
  const auto write = [&](std::vector<Write>& some) {
    return m_metrics ? m_metrics->timed(StoreOp::Write, [&] { return m_store.write(some); }) : m_store.write(some);
  };
  bool ok = write(batch);
  std::string error = ok ? std::string() : m_store.lastError();
  std::uint64_t transactions = 1;
  if (ok) {
    for (std::size_t i = 0; i < items.size(); ++i) items[i].done(batch[i], true, error);
  } else if (batch.size() == 1) {
    items[0].done(batch[0], false, error);
  } else {
    // One bad write must not cost the others their place: each is tried alone.
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::vector<Write> one{std::move(batch[i])};
      ok = write(one);
      ++transactions;
      items[i].done(one[0], ok, ok ? std::string() : m_store.lastError());
    }
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_written += items.size();
  m_transactions += transactions;
}

void Committer::retain() {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_bounded >= m_limits.boundsEvery) {
    m_bounded = now;
    if (!m_store.keepBounds())
      std::fprintf(stderr, "ovl-statsd: store bound: cannot delete: %s\n", m_store.lastError().c_str());
  }
  if (!m_limits.keep) return;
  if (m_retained != std::chrono::steady_clock::time_point{} && now - m_retained < m_limits.retentionEvery) return;
  m_retained = now;
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) - m_limits.keep->count();
  if (!m_store.deleteBefore(before))
    std::fprintf(stderr, "ovl-statsd: retention: cannot delete what was received before %lld: %s\n",
                 static_cast<long long>(before), m_store.lastError().c_str());
}

}  // namespace statsd
