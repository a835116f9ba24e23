// UTF-8 <-> UTF-16 conversions (the ANSI code page is UTF-8 here).
#pragma once
#include <string>

namespace ovl::platform {
std::u16string utf8ToUtf16(const std::string& s);
std::string utf16ToUtf8(const std::u16string& s);
}  // namespace ovl::platform
