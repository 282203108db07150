/*
 * Formats printf-style text into a growing buffer and hands the finished line to the callback.
 */
#include "downloader/verbose_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ranger {

void VerboseLog(const VerboseCallback& callback, const char* format, ...) {
  if (!callback) return;
  std::vector<char> buffer(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buffer.size()) {
      callback(std::string(buffer.data(), static_cast<size_t>(n)));
      return;
    }
    // vsnprintf returned the full length; grow by 1024 and format again from a fresh va_list.
    buffer.resize(buffer.size() + 1024);
  }
}

}  // namespace ranger
