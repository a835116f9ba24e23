// The COM stand-in in one include.
#pragma once
#include "platform/com/combase.h"
#include "platform/com/comerror.h"
#include "platform/com/guid.h"
#include "platform/com/oleauto.h"
#include "platform/com/typeinfo.h"
#include "platform/com/unknwn.h"
