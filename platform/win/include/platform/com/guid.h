// COM of the system (see com.h).
#pragma once
#include "platform/com/com.h"

#include <optional>
#include <string>

namespace ovl::com {
// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" (upper case, braces), as StringFromGUID2 writes it.
std::string formatGuid(REFGUID g);
// Accepts the braced form, without regard to case; nullopt for anything else.
std::optional<GUID> parseGuid(const std::string& text);
}  // namespace ovl::com
