// hwid.dll: the hardware id of this machine for the programs that load it.
//
// The id is derived from the machine's own id (the MachineGuid that Windows keeps under
// HKLM\SOFTWARE\Microsoft\Cryptography, else the computer name) through SHA-256 (CNG) with a fixed
// prefix, as on every system, written as 36 uppercase hexadecimal digits and hyphens (8-4-4-4-12).
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <string>

#include "peers/hwid/idtext.h"

namespace {


std::string machineIdentity() {
  // The 64-bit view: a 32-bit program on a 64-bit system sees the machine's own value there.
  HKEY key = nullptr;
  char guid[128] = {};
  DWORD size = sizeof guid - 1, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key) ==
      ERROR_SUCCESS) {
    const LONG rc = RegQueryValueExA(key, "MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(guid), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && guid[0] != '\0') return guid;
  }
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof host;
  if (GetComputerNameA(host, &n) && n > 0) return std::string("host:") + host;
  return {};
}

bool sha256(const std::string& data, unsigned char (&digest)[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
  const bool ok = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(data.size()), 0) == 0 &&
                  BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

bool hardwareId(std::string& id) {
  const std::string seed = machineIdentity();
  if (seed.empty()) return false;
  unsigned char digest[32];
  if (!sha256(hwid::kPrefix + seed, digest)) return false;
  id = hwid::idText(digest);
  return true;
}

}  // namespace

// Fills the caller's zeroed buffer with the id as a NUL-terminated text; nonzero when it did.
extern "C" __declspec(dllexport) int GetHardWardID(char* buffer) { return hwid::fillId(buffer, hardwareId); }
