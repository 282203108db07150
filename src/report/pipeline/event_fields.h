// How event parameters are put on the wire: the value escaping and the
// event time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/param_map.h"

// LF and CR become a space; & | + = become %26 %7C %2B %3D; everything else
// is copied. A NUL byte ends the value.
std::string PercentEncodeValue(std::string_view value);

// The parameter "event_time" as a signed base-10 number (leading blanks
// and a sign accepted, reading stops at the first non-digit); when missing,
// without digits or out of range, the current time. Milliseconds since
// 1970-01-01 UTC.
int64_t GetEventTime(const ParamMap& params);

// Milliseconds since 1970-01-01 UTC.
int64_t CurrentTimeMs();
