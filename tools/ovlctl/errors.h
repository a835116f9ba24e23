// Windows status codes and HRESULTs said in words, with the number kept in brackets.
#pragma once
#include <string>

#include "platform/core/winerror.h"

namespace ovlctl {

// "access denied (5)"; an unknown code reads "error (N)".
std::string win32Text(DWORD code);
// "the service is not registered (0x80040154); run OVLService /RegServer" (registration names the
// command that registers the class); unknown: "failed (0x...)".
std::string hresultText(HRESULT hr, const char* registration = "OVLService /RegServer in a build tree (the installed "
                                                                "service: systemctl start ovlservice)");

}  // namespace ovlctl
