// What both HTTP clients record of how a request ended.
#include <ctime>

#include "upload/HttpClient.h"

namespace ZEL {

void HttpClient::note(RequestKind kind, bool ok) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (ok)
    m_record.succeeded(kind, now);
  else if (m_failStatus != 0 || !m_failDetail.empty())
    m_record.failed(kind, m_failStatus, m_failDetail, now);
}

}  // namespace ZEL
