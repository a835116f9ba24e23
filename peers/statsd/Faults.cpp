/*
 * Keeps a list of faults and picks the one to apply to a request. add checks a document in full
 * before its fault joins the list; hit walks the list in the order of adding and raises the
 * counter of every fault that matches. Both work under the same lock, and hit hands out a copy,
 * which the caller can use after the lock is released.
 */
#include "peers/statsd/Faults.h"

#include "upload/JsonForm.h"

namespace statsd {

bool Faults::add(const std::string& text, std::string& error) {
  std::lock_guard<std::mutex> hold(m_lock);
  boost::property_tree::ptree t;
  if (!ZEL::json::readNarrow(text, t, error)) return false;
  try {
    // Tested before the size limit, so that a full list can still be emptied; other members of
    // such a document are ignored.
    if (t.get<bool>("clear", false)) {
      m_faults.clear();
      return true;
    }
    if (m_faults.size() >= kMaxFaults) {
      error = "too many faults; clear them first";
      return false;
    }
    Fault f;
    if (auto v = t.get_optional<std::string>("path")) f.path = *v;
    if (auto v = t.get_optional<std::string>("method")) f.method = *v;
    f.skip = t.get<std::int64_t>("skip", 0);
    f.count = t.get<std::int64_t>("count", 1);
    // Counts which kinds are asked for: a delay_ms of 0 is one, a no_reply of false is not.
    int kinds = 0;
    if (auto v = t.get_optional<int>("status")) f.status = *v, ++kinds;
    if (auto v = t.get_optional<std::int64_t>("delay_ms")) f.delayMs = *v, ++kinds;
    if (t.get<bool>("no_reply", false)) f.noReply = true, ++kinds;
    if (t.get<bool>("close_after_headers", false)) f.closeAfterHeaders = true, ++kinds;
    if (auto v = t.get_optional<std::string>("redirect")) f.redirect = *v, ++kinds;
    if (auto v = t.get_optional<std::int64_t>("body_bytes")) f.bodyBytes = *v, ++kinds;
    if (auto v = t.get_optional<std::string>("body")) f.body = *v, ++kinds;
    if (auto v = t.get_optional<std::string>("result")) f.result = *v, ++kinds;
    if (t.get<bool>("lowercase_hex", false)) f.lowercaseHex = true, ++kinds;
    if (kinds != 1) {
      error = "a fault names exactly one of status, delay_ms, no_reply, close_after_headers, redirect, "
              "body_bytes, body, result, lowercase_hex";
      return false;
    }
    if (f.skip < 0 || f.count < 0 || f.skip > kMaxCount || f.count > kMaxCount)
      error = "skip and count must be from 0 to " + std::to_string(kMaxCount);
    else if (f.status && (*f.status < 100 || *f.status > 599)) error = "status must be from 100 to 599";
    else if (f.delayMs < 0 || f.delayMs > kMaxDelayMs) error = "delay_ms must be from 0 to 600000";
    else if (f.bodyBytes && (*f.bodyBytes < 0 || *f.bodyBytes > kMaxBodyBytes)) error = "body_bytes must be from 0 to " + std::to_string(kMaxBodyBytes);
    else if (f.redirect && (f.redirect->empty() || f.redirect->find_first_of("\r\n") != std::string::npos))
      error = "redirect must be one line";
    if (!error.empty()) return false;
    m_faults.push_back(std::move(f));
    return true;
  } catch (const boost::property_tree::ptree_error& e) {
    error = e.what();
    return false;
  }
}

std::optional<Fault> Faults::hit(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::optional<Fault> chosen;
  for (auto& f : m_faults) {
    if ((f.path && *f.path != path) || (f.method && *f.method != method)) continue;
    // The counter rises even when an earlier fault was chosen. With skip 2 and count 3 the fault
    // hits while n is 2, 3 or 4. Of two like faults with skip 0 and count 1, the first hits the
    // first request and the second never hits, its turn being spent on that same request.
    const std::int64_t n = f.seen++;
    if (!chosen && n >= f.skip && n - f.skip < f.count) chosen = f;
  }
  return chosen;
}

}  // namespace statsd
