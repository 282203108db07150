// The running program's own file.
#pragma once

#include <string>

namespace platform {

// Host path of the running executable (/proc/self/exe); empty on failure.
std::string SelfExecutablePath();

}  // namespace platform
