// The COM registration of OVLService: the AppID script, the class script with the type library, and
// the AppID's LocalService value; per machine (HKLM\Software\Classes, seen as HKEY_CLASSES_ROOT) or per
// user (HKCU\Software\Classes). %MODULE% is the quoted module path, %MODULE_RAW% the raw one.
#pragma once
#include <string>

#include "platform/core/windef.h"

namespace ComRegistration {

enum class Scope { Machine, User };

// HKCR\AppID\{AppID} = "OVLService"; HKCR\AppID\OVLService.EXE with AppID = {AppID}.
HRESULT registerAppId(Scope scope, const std::string& modulePath);
// Removes both keys; AppID itself stays.
HRESULT unregisterAppId(Scope scope);

// The ProgIDs, CLSID\{CLSID} (rewritten at every registration) and the type library.
HRESULT registerClass(Scope scope, const std::string& modulePath);
// Removes the ProgIDs, CLSID\{CLSID} and the type library; CLSID itself stays.
HRESULT unregisterClass(Scope scope);

// The type library alone (registerClass and unregisterClass include it).
HRESULT registerTypeLib(Scope scope, const std::string& modulePath);
HRESULT unregisterTypeLib(Scope scope);

// AppID\{AppID} value LocalService = serviceName; deleting a missing value is no failure.
HRESULT setLocalService(Scope scope, const std::string& serviceName);
HRESULT deleteLocalService(Scope scope);

// The start decision: opens HKEY_CLASSES_ROOT\AppID\{AppID}. Returns the registry status
// (ERROR_SUCCESS, or e.g. ERROR_FILE_NOT_FOUND); on success *hasLocalService tells whether the key holds
// a LocalService value and *serviceName (if given) receives it.
LONG queryLocalService(bool* hasLocalService, std::string* serviceName = nullptr);

}  // namespace ComRegistration
