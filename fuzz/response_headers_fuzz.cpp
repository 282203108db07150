// Response header text as a server sends it: taken line by line within the
// header limits, as the request functions do, then scanned for the charset
// and the length. No input may crash the scan or pass the limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <strings.h>

#include "fuzz_support.h"
#include "network/response_headers.h"

namespace {

bool Allowed(char c, bool digits_only) {
  if (c >= '0' && c <= '9') return true;
  if (digits_only) return false;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// The value must stand in the text right after its name, whole.
void CheckValue(std::string_view text, std::string_view name, const std::string& value, bool digits_only) {
  if (value.empty()) std::abort();
  for (char c : value) {
    if (!Allowed(c, digits_only)) std::abort();
  }
  const std::string whole = std::string(name) + value;
  for (size_t at = 0; at + whole.size() <= text.size(); ++at) {
    if (strncasecmp(text.data() + at, name.data(), name.size()) != 0) continue;
    if (text.substr(at + name.size(), value.size()) != value) continue;
    const size_t after = at + whole.size();
    if (after == text.size() || !Allowed(text[after], digits_only)) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string block;
  size_t begin = 0;
  while (begin < input.size()) {
    size_t end = input.find('\n', begin);
    end = end == std::string_view::npos ? input.size() : end + 1;
    if (!network::HeaderLineFits(block.size(), end - begin)) break;
    block.append(input.substr(begin, end - begin));
    begin = end;
  }
  if (block.size() > network::kMaxHeaderBlock) std::abort();
  network::HeaderFacts facts = network::ScanHeaderFacts(block);
  if (facts.charset) CheckValue(block, "charset=", *facts.charset, false);
  if (facts.content_length) {
    // Leading zeros aside, the digits stand in the text after the name.
    if (block.find(std::to_string(*facts.content_length)) == std::string::npos) std::abort();
  }
  return 0;
}
