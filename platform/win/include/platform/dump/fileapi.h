// The file calls of the system.
#pragma once
#include "platform/core/windef.h"
