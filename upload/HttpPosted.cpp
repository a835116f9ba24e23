// What both HTTP clients record of an accepted post.
#include <ctime>

#include "servicelog/servicelog.h"
#include "upload/HttpClient.h"

namespace ZEL {

void HttpClient::notePosted() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now == m_lastPostSaved) return;
  m_lastPostSaved = now;
  if (saveLastPost(now)) return;
  if (!m_lastPostUnsaved) writeLog(3, "%s", "Save last post time to Reg failed.");
  m_lastPostUnsaved = true;
}

}  // namespace ZEL
