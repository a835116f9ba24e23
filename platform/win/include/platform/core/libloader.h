// Dynamic libraries and module file names, from the system. Programs load their own libraries by full
// path from their own folder (see the callers).
#pragma once
#include "platform/core/windef.h"
