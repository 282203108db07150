/*
 * Reads the /proc/self/exe link for the running program's path, giving an empty string when the
 * link cannot be read.
 */
#include "platform/self_executable.h"

#include <unistd.h>

#include <vector>

namespace platform {

std::string SelfExecutablePath() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace platform
