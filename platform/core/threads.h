// Threads the process starts: each gets an alternate signal stack of its own first, so that a fatal
// signal raised by overflowing its stack still reaches the crash filter.
#pragma once
#include <functional>
#include <thread>
#include <utility>

namespace ovl::platform {

// Gives the calling thread an alternate signal stack (unless it has one), freed when the thread
// ends. False when none could be made.
bool ensureAltSignalStack();

// A std::thread that first calls ensureAltSignalStack, then f(args...).
template <class F, class... Args>
std::thread startThread(F&& f, Args&&... args) {
  return std::thread([f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable {
    ensureAltSignalStack();
    std::invoke(std::move(f), std::move(args)...);
  });
}

}  // namespace ovl::platform
