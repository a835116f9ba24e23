// UTF-16 texts of the code (char16_t, u"...") as the wide calls take them: here WCHAR is char16_t.
#pragma once
#include <string>

#include "platform/core/windef.h"

namespace ovl::platform {
inline const WCHAR* wide(const char16_t* s) { return s; }
inline WCHAR* wide(char16_t* s) { return s; }
inline const WCHAR* wide(const std::u16string& s) { return s.c_str(); }
inline const char16_t* units(const WCHAR* s) { return s; }
}  // namespace ovl::platform
