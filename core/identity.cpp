#include "core/identity.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/msglog.h"
#include "platform/core/libloader.h"
#include "platform/core/winerror.h"
#include "platform/core/winver.h"
#include "platform/registry/registry.h"

namespace BXNClient {

namespace {

// One byte is kept for the terminator. A longer value makes the query fail with ERROR_MORE_DATA,
// which readValue reports as Unusable.
constexpr DWORD kValueBuffer = 64;  // values up to 63 characters
// The library's contract is a zeroed buffer of at least 40 bytes; a larger one leaves room for a
// library that writes more than it should.
constexpr std::size_t kHwIdBuffer = 64;
using GetHardWardIDProc = int (*)(char* buffer);

// An open key closed at the end of its scope.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Leaves out untouched when the value is Missing or Unusable.
RegValue readValue(HKEY key, const char* name, std::string& out) {
  char buf[kValueBuffer] = {};
  DWORD type = 0, size = sizeof buf;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return RegValue::Missing;
  if (rc != ERROR_SUCCESS || type != REG_SZ) return RegValue::Unusable;
  // A stored REG_SZ need not end in a null, so the scan is bounded by the size the query returned.
  out.assign(buf, ::strnlen(buf, size < sizeof buf ? size : sizeof buf));
  return out.empty() ? RegValue::Empty : RegValue::Present;
}

bool setString(HKEY key, const char* name, const std::string& value) {
  // The size includes the terminating null, as REG_SZ data should.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

// Writes the pair to one key: values that are missing or empty, and a readable one too when replace
// is set. A value that cannot be read is never written over.
bool writePair(const char* key, const std::string& devId, const std::string& hwId, bool replace) {
  // The current states are read first, because they decide which of the two values may be written.
  DevIdPair now;
  std::string d, h;
  readDevIdFromReg(key, d, h, &now);
  Key k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &k.h, nullptr) != ERROR_SUCCESS) {
    // Cleared so that the destructor does not close a key that was never opened.
    k.h = nullptr;
    writeMsgLog(3, "Open and Create Reg [%s] failed.", key);
    return false;
  }
  bool ok = true;
  auto one = [&](const char* name, RegValue state, const std::string& value, const std::string& stored,
                 const char* failure) {
    // Keeping an unreadable value is not a failure: ok stays true.
    if (state == RegValue::Unusable) {
      writeMsgLog(3, "Reg [%s] value %s cannot be read; it is kept as it is.", key, name);
      return;
    }
    // With stored "A" and new "B", replace writes "B" and its absence keeps "A"; an equal value is
    // not written again.
    if (state == RegValue::Present && (!replace || stored == value)) return;
    if (!setString(k.h, name, value)) {
      writeMsgLog(4, "%s", failure);
      ok = false;
    }
  };
  one("guid", now.guidState, devId, now.guid, "Set deviceid to Reg failed.");
  one("hwid", now.hwidState, hwId, now.hwid, "Set hwid to Reg failed.");
  return ok;
}

bool writeBxn(const std::string& devId, const std::string& hwId, bool replace) {
  bool ok = writePair(kBxnKey, devId, hwId, replace);
  if (!ok) writeMsgLog(3, "%s", "Open and write device id to BXN Reg failed.");
  return ok;
}

bool writeOther(const char* key, const std::string& devId, const std::string& hwId) {
  bool ok = writePair(key, devId, hwId, false);
  if (!ok) writeMsgLog(3, "%s", "Open and write device id to ZEL Reg failed.");
  return ok;
}

// "{AB-CD}" becomes "ABCD".
void stripHwId(std::string& id) {
  std::string out;
  for (char c : id)
    if (c != '-' && c != '{' && c != '}') out.push_back(c);
  id.swap(out);
}

// The device ids of LRYA and KWR follow the decided one when they lack either value.
void fillFollower(const char* key, const std::string& devId, const std::string& hwId) {
  std::string d, h;
  DevIdPair st;
  // A follower that already holds both values keeps them, even if its device id differs from the
  // decided one.
  if (!readDevIdFromReg(key, d, h, &st) || d.empty() || h.empty()) writeOther(key, devId, hwId);
}

}  // namespace

std::string newGuidText() {
  // One generator per thread, so concurrent calls share no state and need no lock.
  static thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

bool readDevIdFromReg(const char* key, std::string& devId, std::string& hwId, DevIdPair* state) {
  DevIdPair local;
  DevIdPair& st = state ? *state : local;
  st = DevIdPair{};
  Key k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WOW64_32KEY,
                      nullptr, &k.h, nullptr) != ERROR_SUCCESS) {
    k.h = nullptr;
    writeMsgLog(3, "Open and Read deviceid from Reg [%s] failed.", key);
    return false;
  }
  st.opened = true;
  st.guidState = readValue(k.h, "guid", st.guid);
  st.hwidState = readValue(k.h, "hwid", st.hwid);
  const bool guidRead = st.guidState == RegValue::Present || st.guidState == RegValue::Empty;
  const bool hwidRead = st.hwidState == RegValue::Present || st.hwidState == RegValue::Empty;
  // devId is set even when "hwid" fails, but hwId needs both. A caller can thus read several keys
  // into one hwId, and a key without a full pair leaves the earlier result alone.
  if (guidRead) devId = st.guid;
  if (guidRead && hwidRead) hwId = st.hwid;
  return guidRead && hwidRead;
}

bool writeDevIdToReg(const char* key, const std::string& devId, const std::string& hwId) {
  return writePair(key, devId, hwId, false);
}

bool getLocalHwId(std::string& hwId, const char* library) {
  bool called = false;
  if (HMODULE lib = ovl::platform::loadOwnLibrary(library)) {
    if (auto proc = reinterpret_cast<GetHardWardIDProc>(GetProcAddress(lib, "GetHardWardID"))) {
      std::vector<char> buf(kHwIdBuffer, '\0');
      proc(buf.data());
      hwId.assign(buf.data(), ::strnlen(buf.data(), buf.size()));
      called = true;
    }
    FreeLibrary(lib);
  }
  stripHwId(hwId);
  return called;
}

void getDevIdFromReg(std::string& devId, std::string& hwId) {
  devId.clear();
  hwId.clear();
  std::string zel, bxn;
  readDevIdFromReg(kZelKey, zel, hwId);
  // Read second, so a hardware id from this key replaces the one from kZelKey when both of its
  // values can be read.
  readDevIdFromReg(kBxnKey, bxn, hwId);
  std::string local;
  // The library's id wins over the stored one, but an empty answer keeps what the registry gave.
  if (!getLocalHwId(local))
    writeMsgLog(4, "%s", "Get Local HW ID failed.");
  else if (!local.empty() && local != hwId)
    hwId = local;

  // The id under kZelKey takes precedence: with "A" there and "B" under kBxnKey, "A" is used and
  // written over "B". If both match, nothing is written here, not even a changed hardware id.
  if (!zel.empty()) {
    devId = zel;
    if (bxn.empty() || bxn != zel) writeBxn(zel, hwId, true);
  } else if (!bxn.empty()) {
    devId = bxn;
    writeOther(kZelKey, bxn, hwId);
  } else {
    // A value that cannot be read stays; the new id then holds for this run and where it could go.
    devId = newGuidText();
    bool any = writeBxn(devId, hwId, false);
    // The call stands before "|| any", so that an earlier success does not skip this write.
    any = writeOther(kZelKey, devId, hwId) || any;
    any = writeOther(kLryaKey, devId, hwId) || any;
    any = writeOther(kKwrKey, devId, hwId) || any;
    if (any)
      writeMsgLog(2, "%s", "Write guid and hwid to Reg succeed in getDevIdFromReg();");
    else
      writeMsgLog(4, "%s", "Set guid to Reg failed, permission denied.");
  }
  // Runs last because the followers copy the id decided above.
  fillFollower(kLryaKey, devId, hwId);
  fillFollower(kKwrKey, devId, hwId);
}

void getAppGuid(const std::string& clientId, std::string& userId) {
  // Made before the registry is touched, so a failed open, a failed write or an unreadable value
  // still leaves the caller with an id for this run.
  userId = newGuidText();
  Key k;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kUserIdsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &k.h, nullptr) != ERROR_SUCCESS) {
    k.h = nullptr;
    writeMsgLog(3, "%s", "Open and Create Reg failed to Add App GUID.");
    return;
  }
  std::string stored;
  switch (readValue(k.h, clientId.c_str(), stored)) {
    case RegValue::Missing:
      if (!setString(k.h, clientId.c_str(), userId)) writeMsgLog(4, "%s", "Set GUID to Reg failed.");
      break;
    case RegValue::Unusable:
      writeMsgLog(3, "App GUID of [%s] in Reg cannot be read; a new one is used for this run.", clientId.c_str());
      break;
    case RegValue::Empty:
    case RegValue::Present:
      userId = stored;
      break;
  }
}

std::uint16_t readPortFromReg() {
  Key k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBxnKey, 0, KEY_READ | KEY_WOW64_32KEY, &k.h) != ERROR_SUCCESS) {
    k.h = nullptr;
    writeMsgLog(3, "%s", "Open port from Reg failed.");
    return kDefaultPort;
  }
  DWORD type = 0, port = 0, size = sizeof port;
  LONG rc = RegQueryValueExA(k.h, "port", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size);
  // ERROR_MORE_DATA means the value is there but larger than 4 bytes, so it passes on to the next
  // check and is logged as a wrong value rather than a failed read.
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
    writeMsgLog(3, "%s", "read port from Reg failed.");
    return kDefaultPort;
  }
  // A stored 0 or 70000 ends here and gives kDefaultPort. The range check also makes the cast to
  // 16 bits lossless.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof port || port < 1 || port > 65535) {
    writeMsgLog(3, "%s", "port in Reg is not a REG_DWORD from 1 to 65535; 6688 is used.");
    return kDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

bool getFileVersion(std::string& version) {
  std::string failure;
  if (programFileVersion(version, failure)) return true;
  // An empty failure text means there is no reason to log; the result is still false.
  if (!failure.empty()) writeMsgLog(4, "%s", failure.c_str());
  return false;
}

}  // namespace BXNClient
