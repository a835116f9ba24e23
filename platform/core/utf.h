// UTF-8 <-> UTF-16 conversions (the ANSI code page is UTF-8 here).
#pragma once
#include <cstddef>
#include <string>

namespace ovl::platform {
std::u16string utf8ToUtf16(const std::string& s);
std::string utf16ToUtf8(const std::u16string& s);
// The same into out (replacing what it held), whose storage is reused.
void utf16ToUtf8(const char16_t* s, std::size_t n, std::string& out);
}  // namespace ovl::platform
