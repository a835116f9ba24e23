// Minidumps, from the system's dbghelp.
#pragma once
#include "platform/core/windef.h"
#include <dbghelp.h>
