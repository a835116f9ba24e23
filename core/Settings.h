// The client's timings and bounds in one place. The library always runs with these defaults; a test
// may pass others to shorten the schedule.
#pragma once
#include <chrono>
#include <cstddef>

namespace BXNClient {

struct Settings {
  std::chrono::milliseconds retryInterval{30000};  // the retry timer after a round of failed attempts
  std::chrono::milliseconds connectPause{5000};    // after each failed attempt
  int connectAttempts = 5;                         // attempts in a round
  std::chrono::milliseconds sendTimeout{5000};     // a send that cannot write for this long drops the connection
  std::chrono::milliseconds resultWait{5000};      // a send's wait for its type-109 answer
  std::chrono::milliseconds reloginPause{1000};    // after a type-302 answer
  std::chrono::milliseconds queueWait{30000};      // the queue worker's bounded wait when idle
  std::size_t queueChunks = 256;                   // received reads the queue holds before reading pauses
  std::size_t maxPending = 64 * 1024;              // bytes of an unfinished document carried between reads
  std::size_t maxDepth = 64;                       // nesting of objects and arrays in a document
};

}  // namespace BXNClient
