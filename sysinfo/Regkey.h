// One open registry key, owned; closed when destroyed.
#pragma once
#include "platform/registry/registry.h"

class Regkey {
 public:
  Regkey() = default;
  ~Regkey();
  Regkey(const Regkey&) = delete;
  Regkey& operator=(const Regkey&) = delete;

  LONG Open(HKEY hKeyParent, LPCSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE);
  LONG Close();
  LONG SetStringValue(LPCSTR pszValueName, LPCSTR pszValue);
  // On entry *pnChars is the buffer's size in bytes; on success the bytes read, NUL included.
  LONG QueryStringValue(LPCSTR pszValueName, LPSTR pszValue, ULONG* pnChars);

  HKEY m_hKey = nullptr;
};

// The service's own key and the names of its values.
inline constexpr const char* kZelKeyPath = "SOFTWARE\\Hollicore\\ZEL\\3.0";
