// The two posts of the machine description: once at start (only when the description changed since
// the last successful post) and at once on request.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "store/OvDatabase.h"
#include "upload/HttpClient.h"
#include "upload/OvProtocol.h"

namespace ZEL {

struct SysInfoPostLimits {
  int retries = 3;                          // further posts after a failed first post at start
  std::chrono::milliseconds retryWait{60000};  // after each failed retry
};

// The message and its parts as one post assembles them; a document not built is the empty text.
struct SysInfoAssembly {
  std::string message;
  std::string checksum;  // the post at start only
  std::string metrics, mem, videocard, diskdrive, cpu;
};

class SysInfoPoster {
 public:
  SysInfoPoster(HttpClient& http, OvProtocol& protocol, OvDatabase* database, SysInfoPostLimits limits = {});
  // Stops first: a post at start that still waits gives up at once.
  ~SysInfoPoster();
  SysInfoPoster(const SysInfoPoster&) = delete;
  SysInfoPoster& operator=(const SysInfoPoster&) = delete;

  // The first strategy fetch has ended, successfully or not: the post at start may wrap its message
  // (with the application id and key the strategies gave, when they gave them).
  void strategyFetchEnded();
  // Clears "sysinfo running" and wakes every wait at once; the post at start retries no more.
  void stop();

  // Body of the system-information thread: collect, assemble, compare with the stored checksum,
  // post (waiting for the first strategy fetch to end), retry, store the checksum after a success.
  void PostSysInfoAtStart();
  // The post on request: the description held since the last collect, no checksum, always posted,
  // once the first strategy fetch has ended.
  void PostSysInfo();

  SysInfoAssembly assembleAtStart();
  SysInfoAssembly assembleOnRequest();

 private:
  UploadHeader header();
  // The documents that need their own queries, added to the message when the query succeeds.
  void addVideoCard(SysInfoAssembly& a);
  void addDiskDrive(SysInfoAssembly& a, const DiskDriveInfo& disk);
  void addProcessor(SysInfoAssembly& a);
  // Waits until the first strategy fetch has ended; false when stopped first.
  bool waitForStrategy();
  // Waits up to the retry wait; false when stopped.
  bool waitRetry();
  // Wraps and posts; an empty message or envelope is never posted and fails.
  bool wrapAndPost(const std::string& message);

  HttpClient& m_http;
  OvProtocol& m_protocol;
  OvDatabase* m_database;
  SysInfoPostLimits m_limits;
  std::mutex m_waitLock;
  std::condition_variable m_wait;
  bool m_strategyEnded = false;
  bool m_stopping = false;
};

}  // namespace ZEL
