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

UserShares::UserShares(std::chrono::steady_clock::duration logInterval) : logInterval_(logInterval) {}

UserShares::Verdict UserShares::take(uid_t uid, const Bounds& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool exempt = uid == 0 && b.rootExempt;
  const std::size_t othersBound = b.total > b.rootReserve ? b.total - b.rootReserve : 0;
  if (total_ >= b.total || (uid != 0 && total_ >= othersBound)) return Verdict::ServerFull;
  auto it = shares_.find(uid);
  const std::size_t held = it == shares_.end() ? 0 : it->second.connections;
  if (!exempt && held >= b.perUser) return Verdict::ShareTaken;
  ++shares_[uid].connections;
  ++total_;
  return Verdict::Taken;
}

void UserShares::release(uid_t uid, std::size_t buffered) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(uid);
  if (it == shares_.end() || it->second.connections == 0) return;
  --total_;
  it->second.buffered -= std::min(buffered, it->second.buffered);
  if (--it->second.connections == 0) shares_.erase(it);
}

std::size_t UserShares::rebuffer(uid_t uid, std::size_t was, std::size_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(uid);
  if (it == shares_.end()) return 0;
  it->second.buffered = it->second.buffered - std::min(was, it->second.buffered) + now;
  return it->second.buffered;
}

std::size_t UserShares::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

std::size_t UserShares::connectionsOf(uid_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = shares_.find(uid);
  return it == shares_.end() ? 0 : it->second.connections;
}

bool UserShares::logDue(uid_t uid, std::uint64_t& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A user whose last line is long past needs no entry: a fresh budget says the same.
  if (logs_.size() > 1024)
    for (auto it = logs_.begin(); it != logs_.end();)
      it = it->second.held() == 0 && it->second.idle(now) ? logs_.erase(it) : std::next(it);
  return logs_.try_emplace(uid, logInterval_, 1).first->second.take(held, now);
}

std::vector<std::pair<uid_t, std::uint64_t>> UserShares::takeHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uid_t, std::uint64_t>> out;
  for (auto& [uid, budget] : logs_)
    if (std::uint64_t n = budget.takeHeld()) out.emplace_back(uid, n);
  return out;
}

}  // namespace ovl::platform
