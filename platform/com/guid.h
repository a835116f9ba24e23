// GUID, IID and CLSID, with the registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once
#include <cstring>
#include <optional>
#include <string>

#include "platform/core/windef.h"
#include "platform/com/comerror.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace ovl::com {
// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" (upper case, braces), as StringFromGUID2 writes it.
std::string formatGuid(REFGUID g);
// Accepts the braced form, without regard to case; nullopt for anything else.
std::optional<GUID> parseGuid(const std::string& text);
}  // namespace ovl::com

// Writes the braced text with its terminating zero; returns the characters written (39), 0 if cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
// CO_E_CLASSSTRING for text that is not a braced GUID.
HRESULT CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCWSTR lpsz, IID* lpiid);
