// WMI of the system.
#pragma once
#include "platform/com/com.h"
#include <wbemidl.h>
