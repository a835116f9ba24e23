#include "service/ComRegistration.h"

#include "platform/com/guid.h"
#include "platform/com/registrar.h"
#include "platform/com/unknwn.h"
#include "platform/registry/registry.h"
#include "service/OvalithIds.h"

namespace ComRegistration {

namespace {

using ovl::com::RegNode;

const char* kClasses = "Software\\Classes";

HKEY rootOf(Scope s) { return s == Scope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

ovl::com::RegVariables variables(const std::string& module) {
  std::string dir = module.substr(0, module.find_last_of('/') == std::string::npos ? 0 : module.find_last_of('/'));
  return {
      {"APPID", ovl::com::formatGuid(APPID_OVLService)},
      {"CLSID", ovl::com::formatGuid(CLSID_Ovalith)},
      {"IID", ovl::com::formatGuid(IID_IOvalith)},
      {"STATUS_IID", ovl::com::formatGuid(IID_IOvalithStatus)},
      {"LIBID", ovl::com::formatGuid(LIBID_OVLServiceLib)},
      {"PSOA", ovl::com::formatGuid(CLSID_PSOAInterface)},
      {"MODULE", "\"" + module + "\""},
      {"MODULE_RAW", module},
      {"MODULE_DIR", dir},
  };
}

// Passing nullopt as def means the key has no default value at all, which is not the same as an
// empty one.
RegNode node(RegNode::Flag flag, std::string key, std::optional<std::string> def = std::nullopt,
             std::vector<std::pair<std::string, std::string>> values = {}, std::vector<RegNode> children = {}) {
  RegNode n;
  n.flag = flag;
  n.key = std::move(key);
  n.defaultValue = std::move(def);
  n.values = std::move(values);
  n.children = std::move(children);
  return n;
}

// The AppID parent is NoRemove because other applications keep their entries under it. The subkey
// named after the executable points to the same AppID.
const std::vector<RegNode>& appIdScript() {
  static const std::vector<RegNode> s = {
      node(RegNode::NoRemove, "AppID", std::nullopt, {},
           {node(RegNode::Normal, "%APPID%", std::string("OVLService")),
            node(RegNode::Normal, "OVLService.EXE", std::nullopt, {{"AppID", "%APPID%"}})}),
  };
  return s;
}

// ZEL.Ovalith leads through CurVer to ZEL.Ovalith.1, whose CLSID subkey names the class. The class
// entry points back with both names, so a changed name or version must be changed in each place.
const std::vector<RegNode>& classScript() {
  static const std::vector<RegNode> s = {
      node(RegNode::Normal, "ZEL.Ovalith.1", std::string("Ovalith Class"), {},
           {node(RegNode::Normal, "CLSID", std::string("%CLSID%"))}),
      node(RegNode::Normal, "ZEL.Ovalith", std::string("Ovalith Class"), {},
           {node(RegNode::Normal, "CurVer", std::string("ZEL.Ovalith.1"))}),
      node(RegNode::NoRemove, "CLSID", std::nullopt, {},
           {node(RegNode::ForceRemove, "%CLSID%", std::string("Ovalith Class"), {{"AppID", "%APPID%"}},
                 {node(RegNode::Normal, "ProgID", std::string("ZEL.Ovalith.1")),
                  node(RegNode::Normal, "VersionIndependentProgID", std::string("ZEL.Ovalith")),
                  node(RegNode::ForceRemove, "Programmable"),
                  node(RegNode::Normal, "LocalServer32", std::string("%MODULE%"),
                       {{"ServerExecutable", "%MODULE_RAW%"}}),
                  node(RegNode::Normal, "TypeLib", std::string("%LIBID%")),
                  node(RegNode::Normal, "Version", std::string("1.0"))})}),
  };
  return s;
}

// A dual interface of the library, its calls carried by the automation marshaler.
RegNode dualInterface(const char* iid, const char* name) {
  return node(RegNode::Normal, iid, std::string(name), {},
              {node(RegNode::Normal, "ProxyStubClsid", std::string("%PSOA%")),
               node(RegNode::Normal, "ProxyStubClsid32", std::string("%PSOA%")),
               node(RegNode::Normal, "TypeLib", std::string("%LIBID%"), {{"Version", "1.0"}})});
}

// What registering the type library writes: the library and the object's two dual interfaces.
const std::vector<RegNode>& typeLibScript() {
  static const std::vector<RegNode> s = {
      node(RegNode::NoRemove, "TypeLib", std::nullopt, {},
           {node(RegNode::NoRemove, "%LIBID%", std::nullopt, {},
                 {node(RegNode::Normal, "1.0", std::string("OVLServiceLib"), {},
                       {node(RegNode::Normal, "0", std::nullopt, {},
                             {node(RegNode::Normal, "win32", std::string("%MODULE_RAW%"))}),
                        node(RegNode::Normal, "FLAGS", std::string("0")),
                        node(RegNode::Normal, "HELPDIR", std::string("%MODULE_DIR%"))})})}),
      node(RegNode::NoRemove, "Interface", std::nullopt, {},
           {dualInterface("%IID%", "IOvalith"), dualInterface("%STATUS_IID%", "IOvalithStatus")}),
  };
  return s;
}

// The path is relative to the root key that the scope selects, and matches the key written by
// appIdScript.
std::string appIdKey() { return std::string(kClasses) + "\\AppID\\" + ovl::com::formatGuid(APPID_OVLService); }

}  // namespace

HRESULT registerAppId(Scope scope, const std::string& modulePath) {
  return ovl::com::registrarInstall(rootOf(scope), kClasses, appIdScript(), variables(modulePath));
}

HRESULT unregisterAppId(Scope scope) {
  // Removal needs no module path: the key names in the scripts use only GUID placeholders, and the
  // path appears in values alone. The other removals rely on this too.
  return ovl::com::registrarRemove(rootOf(scope), kClasses, appIdScript(), variables(""));
}

HRESULT registerTypeLib(Scope scope, const std::string& modulePath) {
  return ovl::com::registrarInstall(rootOf(scope), kClasses, typeLibScript(), variables(modulePath));
}

HRESULT unregisterTypeLib(Scope scope) {
  HRESULT hr = ovl::com::registrarRemove(rootOf(scope), kClasses, typeLibScript(), variables(""));
  // The library's key goes too once no version of it is left (a key with subkeys stays).
  HKEY k = nullptr;
  if (RegOpenKeyExA(rootOf(scope), (std::string(kClasses) + "\\TypeLib").c_str(), 0, KEY_ALL_ACCESS, &k) ==
      ERROR_SUCCESS) {
    // Its result is ignored, because a refusal is expected while other versions remain; hr still
    // reports the removal itself.
    RegDeleteKeyA(k, ovl::com::formatGuid(LIBID_OVLServiceLib).c_str());
    RegCloseKey(k);
  }
  return hr;
}

HRESULT registerClass(Scope scope, const std::string& modulePath) {
  HRESULT hr = ovl::com::registrarInstall(rootOf(scope), kClasses, classScript(), variables(modulePath));
  // The type library is written only once the class entries are in place.
  if (FAILED(hr)) return hr;
  return registerTypeLib(scope, modulePath);
}

HRESULT unregisterClass(Scope scope) {
  HRESULT hr = ovl::com::registrarRemove(rootOf(scope), kClasses, classScript(), variables(""));
  HRESULT hr2 = unregisterTypeLib(scope);
  // Both removals run even when the first fails, so as much as possible is cleaned up; the first
  // error is the one reported.
  return FAILED(hr) ? hr : hr2;
}

HRESULT setLocalService(Scope scope, const std::string& serviceName) {
  HKEY k = nullptr;
  // Opens the key without creating it, so an AppID that is not registered in this scope comes back
  // as an error.
  LONG rc = RegOpenKeyExA(rootOf(scope), appIdKey().c_str(), 0, KEY_SET_VALUE, &k);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  // The size of a REG_SZ includes its terminator: "OVLService" has 10 characters and is stored as
  // 11 bytes.
  rc = RegSetValueExA(k, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(serviceName.c_str()),
                      static_cast<DWORD>(serviceName.size() + 1));
  RegCloseKey(k);
  return HRESULT_FROM_WIN32(rc);
}

HRESULT deleteLocalService(Scope scope) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(rootOf(scope), appIdKey().c_str(), 0, KEY_SET_VALUE, &k);
  // A missing key means there is nothing left to delete, and so does a missing value below; both
  // count as success, so the call can be repeated.
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = RegDeleteValueA(k, "LocalService");
  RegCloseKey(k);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

// Reads through HKEY_CLASSES_ROOT, the merged view of machine and user entries, so it needs no
// scope. An error means the AppID key could not be opened; a missing value is ERROR_SUCCESS with
// hasLocalService false. Either output may be null.
LONG queryLocalService(bool* hasLocalService, std::string* serviceName) {
  if (hasLocalService) *hasLocalService = false;
  HKEY k = nullptr;
  std::string key = "AppID\\" + ovl::com::formatGuid(APPID_OVLService);
  LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS) return rc;
  char buf[512];
  // One byte is held back for the terminator added below, so at most 511 bytes are read.
  DWORD type = 0, size = sizeof buf - 1;
  LONG q = RegQueryValueExA(k, "LocalService", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  // ERROR_MORE_DATA still proves that the value exists, so the flag is set, but serviceName is
  // left unchanged because the text did not fit.
  if (q == ERROR_SUCCESS || q == ERROR_MORE_DATA) {
    if (hasLocalService) *hasLocalService = true;
    if (serviceName && q == ERROR_SUCCESS) {
      // Registry text may be stored without a terminator. Ten bytes of "OVLService" get a zero at
      // index 10; with the terminator stored, size is 11 and the extra zero does no harm.
      buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
      *serviceName = buf;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace ComRegistration
