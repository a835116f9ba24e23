// The event log and message boxes of the system.
#pragma once
#include "platform/core/windef.h"
