// The thread message queue: posting before and after the queue exists, WM_QUIT, filters.
#include <atomic>
#include <thread>

#include "platform/core/msgloop.h"
#include "platform/core/winerror.h"
#include "tests/harness/ovltest.h"

// Tests the thread message queue from the posting and the reading side. A thread has a queue only
// from its first message call until it ends, and posts outside that span must fail. The first test
// posts from another thread, the second mostly to itself, which fixes the order of messages.
TEST(MessageLoop, APostWaitsForTheLoopOnceTheThreadHasAQueueAndQuitEndsIt) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> ready{false};
  std::vector<UINT> seen;
  int quitCode = -1;
  std::thread loop([&] {
    MSG msg;
    // This peek takes nothing; it only brings the queue into being. It must come before ready is
    // set, or the posts could be refused.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    id = GetCurrentThreadId();
    ready = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // posts arrive before the loop
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) seen.push_back(msg.message);
    // WM_QUIT makes GetMessageW return 0, so it is not in seen, but msg still holds it with the
    // code 3.
    quitCode = static_cast<int>(msg.wParam);
  });
  ASSERT_TRUE(ovltest::waitFor([&] { return ready.load(); }));
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 2, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 3, 0));
  // After the join, seen and quitCode can be read without a lock.
  loop.join();
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(quitCode, 3);
  // The thread is gone, and its queue with it.
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(MessageLoop, AThreadWithoutAQueueRefusesPostsAndFiltersKeepOtherMessages) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> go{false};
  std::thread idle([&] {
    // The thread makes no message call and stays alive until go, so the refusal is due to the
    // missing queue alone.
    id = GetCurrentThreadId();
    while (!go) std::this_thread::yield();
  });
  ASSERT_TRUE(ovltest::waitFor([&] { return id.load() != 0; }));
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  go = true;
  idle.join();

  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 2, 0));
  // The filter passes over the older WM_APP, which stays queued for the next peek.
  EXPECT_GT(GetMessageW(&msg, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // A bad window gives -1, which is why loops test for > 0.
  EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(1), 0, 0), -1);
}
