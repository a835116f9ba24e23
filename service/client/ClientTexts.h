// What the library tells an application about finding and starting the service, in the words of the
// system it runs on (what to run differs); the Windows build takes win/ClientTexts.cpp instead.
#pragma once
#include "platform/core/windef.h"

namespace ovl::client {

// The text of a result that says what to run on this system, or nullptr for a result it does not know.
const char* systemResultText(HRESULT hr);

// Whether the COM layer says itself, through the library's log, why a connect failed; when it does
// not, the library says it.
bool comLogsConnectFailures();

}  // namespace ovl::client
