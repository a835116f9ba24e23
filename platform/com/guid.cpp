/*
 * Converts GUIDs to and from UTF-16 text, with formatGuid and parseGuid doing the work and these
 * functions adding buffer checks and result codes.
 */
#include "platform/com/guid.h"

#include "platform/core/utf.h"

int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax) {
  std::string s = ovl::com::formatGuid(rguid);
  if (!lpsz || cchMax < static_cast<int>(s.size()) + 1) return 0;
  for (size_t i = 0; i < s.size(); ++i) lpsz[i] = static_cast<char16_t>(s[i]);
  lpsz[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}

HRESULT CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid) {
  if (!pclsid) return E_INVALIDARG;
  if (!lpsz) {
    *pclsid = GUID_NULL;
    return S_OK;
  }
  auto g = ovl::com::parseGuid(ovl::platform::utf16ToUtf8(lpsz));
  // The output keeps its old value on this path, unlike null text, which stores GUID_NULL and
  // succeeds.
  if (!g) return CO_E_CLASSSTRING;
  *pclsid = *g;
  return S_OK;
}

HRESULT IIDFromString(LPCWSTR lpsz, IID* lpiid) {
  HRESULT hr = CLSIDFromString(lpsz, lpiid);
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
