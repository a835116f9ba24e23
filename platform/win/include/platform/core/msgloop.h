// Thread message queues of the system.
#pragma once
#include "platform/core/windef.h"
