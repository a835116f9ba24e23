/*
 * Wraps one registry key handle and reads and writes its string values. Open puts a handle in
 * place, the value calls assert that one is held, and Close clears it, so closing twice is
 * harmless.
 */
#include "sysinfo/Regkey.h"

#include <cassert>
#include <cstring>

Regkey::~Regkey() { Close(); }

LONG Regkey::Open(HKEY hKeyParent, LPCSTR lpszKeyName, REGSAM samDesired) {
  HKEY hKey = NULL;
  LONG lRes = RegOpenKeyExA(hKeyParent, lpszKeyName, 0, samDesired, &hKey);
  if (lRes != ERROR_SUCCESS) return lRes;  // the key held before stays held
  lRes = Close();
  assert(lRes == ERROR_SUCCESS);
  m_hKey = hKey;
  return lRes;
}

LONG Regkey::Close() {
  if (m_hKey == NULL) return ERROR_SUCCESS;
  LONG lRes = RegCloseKey(m_hKey);
  m_hKey = NULL;
  return lRes;
}

LONG Regkey::SetStringValue(LPCSTR pszValueName, LPCSTR pszValue) {
  assert(m_hKey != NULL);
  if (pszValue == NULL) return ERROR_INVALID_PARAMETER;
  // The size counts the NUL, so "abc" is stored as 4 bytes; QueryStringValue refuses text stored
  // without it.
  return RegSetValueExA(m_hKey, pszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue),
                        static_cast<DWORD>(std::strlen(pszValue) + 1));
}

LONG Regkey::QueryStringValue(LPCSTR pszValueName, LPSTR pszValue, ULONG* pnChars) {
  assert(m_hKey != NULL);
  assert(pnChars != NULL);
  DWORD nBytes = *pnChars;
  *pnChars = 0;
  DWORD dwType = REG_NONE;
  LONG lRes = RegQueryValueExA(m_hKey, pszValueName, NULL, &dwType, reinterpret_cast<LPBYTE>(pszValue), &nBytes);
  if (lRes != ERROR_SUCCESS) return lRes;
  if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  if (pszValue != NULL) {
    // An empty value has no last byte to check: nBytes - 1 would wrap around and index outside the
    // buffer.
    if (nBytes == 0) {
      pszValue[0] = '\0';
    } else if (pszValue[nBytes - 1] != '\0') {
      return ERROR_INVALID_DATA;
    }
  }
  *pnChars = nBytes;
  return ERROR_SUCCESS;
}
