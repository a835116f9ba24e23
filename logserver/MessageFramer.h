// The loopback port's framing is the shared JSON stream framer of the platform layer.
#pragma once
#include "platform/core/MessageFramer.h"

namespace ZEL {
using ovl::platform::JsonScan;
using ovl::platform::kMaxJsonDepth;
using ovl::platform::MessageFramer;
using ovl::platform::nestedDeeperThan;
}  // namespace ZEL
