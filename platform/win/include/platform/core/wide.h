// UTF-16 texts of the code (char16_t, u"...") handed to the system's wide calls, whose WCHAR is
// wchar_t: the same 16-bit units under another type.
#pragma once
#include <string>

#include "platform/core/windef.h"
#include <objbase.h>
#include <oleauto.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace ovl::platform {
inline const WCHAR* wide(const char16_t* s) { return reinterpret_cast<const WCHAR*>(s); }
inline WCHAR* wide(char16_t* s) { return reinterpret_cast<WCHAR*>(s); }
inline const WCHAR* wide(const std::u16string& s) { return wide(s.c_str()); }
inline const char16_t* units(const WCHAR* s) { return reinterpret_cast<const char16_t*>(s); }
}  // namespace ovl::platform

// The calls the code makes with its own UTF-16 texts.
inline BSTR SysAllocString(const char16_t* s) { return SysAllocString(ovl::platform::wide(s)); }
inline BSTR SysAllocStringLen(const char16_t* s, UINT n) { return SysAllocStringLen(ovl::platform::wide(s), n); }
inline HRESULT CLSIDFromProgID(const char16_t* progId, LPCLSID clsid) {
  return CLSIDFromProgID(ovl::platform::wide(progId), clsid);
}
