#include "platform/core/usershare.h"

#include <algorithm>

namespace ovl::platform {

LogBudget::LogBudget(Clock::duration interval, unsigned burst)
    : interval_(interval), burst_(std::max(burst, 1u)), tokens_(burst_) {}

void LogBudget::refill(Clock::time_point now) {
  if (tokens_ >= burst_) {
    last_ = now;
    return;
  }
  if (interval_ <= Clock::duration::zero()) {
    tokens_ = burst_;
    last_ = now;
    return;
  }
  const auto earned = (now - last_) / interval_;
  if (earned <= 0) return;
  tokens_ = static_cast<unsigned>(std::min<long long>(burst_, tokens_ + static_cast<long long>(earned)));
  last_ += earned * interval_;
}

bool LogBudget::take(std::uint64_t& held, Clock::time_point now) {
  refill(now);
  if (tokens_ == 0) {
    ++held_;
    return false;
  }
  --tokens_;
  held = held_;
  held_ = 0;
  return true;
}

std::uint64_t LogBudget::takeHeld() { return std::exchange(held_, 0); }

bool LogBudget::idle(Clock::time_point now) const {
  if (tokens_ >= burst_) return true;
  return interval_ <= Clock::duration::zero() ||
         static_cast<long long>(tokens_) + (now - last_) / interval_ >= static_cast<long long>(burst_);
}

template <class Key>
ConnectionShares<Key>::ConnectionShares(std::chrono::steady_clock::duration logInterval) : logInterval_(logInterval) {}

template <class Key>
typename ConnectionShares<Key>::Verdict ConnectionShares<Key>::take(const Key& key, bool root, const Bounds& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool exempt = root && b.rootExempt;
  const std::size_t othersBound = b.total > b.rootReserve ? b.total - b.rootReserve : 0;
  if (total_ >= b.total || (!root && total_ >= othersBound)) return Verdict::ServerFull;
  auto it = shares_.find(key);
  const std::size_t held = it == shares_.end() ? 0 : it->second.connections;
  if (!exempt && held >= b.perUser) return Verdict::ShareTaken;
  ++shares_[key].connections;
  ++total_;
  return Verdict::Taken;
}

template <class Key>
void ConnectionShares<Key>::release(const Key& key, std::size_t buffered) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(key);
  if (it == shares_.end() || it->second.connections == 0) return;
  --total_;
  it->second.buffered -= std::min(buffered, it->second.buffered);
  if (--it->second.connections == 0) shares_.erase(it);
}

template <class Key>
std::size_t ConnectionShares<Key>::rebuffer(const Key& key, std::size_t was, std::size_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(key);
  if (it == shares_.end()) return 0;
  it->second.buffered = it->second.buffered - std::min(was, it->second.buffered) + now;
  return it->second.buffered;
}

template <class Key>
std::size_t ConnectionShares<Key>::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

template <class Key>
std::size_t ConnectionShares<Key>::connectionsOf(const Key& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(key);
  return it == shares_.end() ? 0 : it->second.connections;
}

template <class Key>
bool ConnectionShares<Key>::logDue(const Key& key, std::uint64_t& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A peer whose last line is long past needs no entry: a fresh budget says the same.
  if (logs_.size() > 1024)
    for (auto it = logs_.begin(); it != logs_.end();)
      it = it->second.held() == 0 && it->second.idle(now) ? logs_.erase(it) : std::next(it);
  return logs_.try_emplace(key, logInterval_, 1).first->second.take(held, now);
}

template <class Key>
std::vector<std::pair<Key, std::uint64_t>> ConnectionShares<Key>::takeHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<Key, std::uint64_t>> out;
  for (auto& [key, budget] : logs_)
    if (std::uint64_t n = budget.takeHeld()) out.emplace_back(key, n);
  return out;
}

template class ConnectionShares<uid_t>;
template class ConnectionShares<std::string>;

}  // namespace ovl::platform
