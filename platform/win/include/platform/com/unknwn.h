// COM of the system (see com.h).
#pragma once
#include "platform/com/com.h"

// The OLE automation marshaler, named as ProxyStubClsid32 of dual interfaces (the SDK's headers
// declare no constant of it).
constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
