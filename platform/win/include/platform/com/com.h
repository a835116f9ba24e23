// COM and OLE automation of the system in one include, with the UTF-16 helpers of wide.h.
#pragma once
#include "platform/core/windef.h"
#include <objbase.h>
#include <oleauto.h>

#include "platform/core/wide.h"
