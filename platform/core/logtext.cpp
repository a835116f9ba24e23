// The log text of platform/core/privatefile.h, the same on every system.
#include "platform/core/privatefile.h"

namespace ovl::platform {

std::size_t crLfEntry(const char* entry, char* out) {
  std::size_t length = 0;
  for (const char* c = entry; *c; ++c) {
    if (*c == '\n') out[length++] = '\r';
    out[length++] = *c;
  }
  out[length++] = '\r';
  out[length++] = '\n';
  return length;
}

}  // namespace ovl::platform
