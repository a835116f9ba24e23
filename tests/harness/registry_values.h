// Single registry values as a test looks at them: there or not, and what they hold.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace ovltest {

inline bool regKeyExists(HKEY root, const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A string value without its terminating NUL; nullopt when the key or the value is missing.
inline std::optional<std::string> regString(HKEY root, const std::string& key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (rc == ERROR_SUCCESS)
    rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::string(buf.data(), size && buf[size - 1] == 0 ? size - 1 : size);
}

// A REG_DWORD value; nullopt when it is missing or of another type.
inline std::optional<DWORD> regDword(HKEY root, const std::string& key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return value;
}

}  // namespace ovltest
