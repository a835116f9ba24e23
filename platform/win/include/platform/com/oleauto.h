// COM of the system (see com.h).
#pragma once
#include "platform/com/com.h"
