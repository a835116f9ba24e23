// Thread message queues: GetMessageW, PeekMessageW, PostThreadMessageW and WM_QUIT.
// As on Windows, a thread gets its queue the first time it looks for a message: a thread that tells
// others its id calls PeekMessageW once beforehand, so that what they post waits for its GetMessageW.
#pragma once
#include <cstdint>

#include "platform/core/windef.h"

using HWND = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;

// The caller's thread id (the kernel's thread id). Async-signal-safe.
DWORD GetCurrentThreadId();

// Waits for a message; returns nonzero for a message, 0 for WM_QUIT, -1 on error (window handles are
// not supported here: hWnd must be null). wMsgFilterMin/Max as on Windows (both 0: every message).
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Does not wait; TRUE when a message was found (and removed with PM_REMOVE).
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue (not started, or gone).
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the exit code to the caller's own queue.
void PostQuitMessage(int nExitCode);
// No windows and no keyboard translation here: both accept the message and do nothing with it.
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
