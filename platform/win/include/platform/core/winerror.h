// Windows status codes and HRESULT values, from the system's headers.
#pragma once
#include "platform/core/windef.h"
