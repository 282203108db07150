#include "platform/object_name.h"

namespace platform {

std::string EscapeObjectName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  // "." and ".." (and the empty name) are no file names of their own.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) {
    std::string escaped = "%00";
    for (size_t i = 0; i < out.size(); ++i) escaped += "%2E";
    return escaped;
  }
  return out;
}

}  // namespace platform
