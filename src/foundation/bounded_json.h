// The bounded JSON parser, for the layers above the platform.
#pragma once

#include "platform/bounded_json.h"

using platform::kMaxJsonBytes;
using platform::kMaxJsonDepth;
using platform::ParseBoundedJson;
using platform::ReadBoundedJsonFile;
