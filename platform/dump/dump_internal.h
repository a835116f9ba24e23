// Shared by the exception filter and the dump writer; not part of the interface.
#pragma once
#include <ucontext.h>

#include "platform/dump/excpt.h"

namespace ovl::dump::detail {
// Registers of a signal context in the Windows x64 context layout. Async-signal-safe.
void contextFromUcontext(const ucontext_t* uc, CONTEXT* out);
}  // namespace ovl::dump::detail
