// The registry of the system.
#pragma once
#include "platform/core/windef.h"

constexpr REGSAM DELETE_ACCESS = DELETE;
