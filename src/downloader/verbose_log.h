// The downloader's only log: printf-style lines handed to verbose_functor.
#pragma once

#include "downloader/options.h"

namespace ranger {

// Formats and passes the text to the callback; does nothing without one.
void VerboseLog(const VerboseCallback& callback, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace ranger
