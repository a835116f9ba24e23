// The service control manager of the system.
#pragma once
#include "platform/core/windef.h"
#include <winsvc.h>

#include "platform/core/wide.h"
