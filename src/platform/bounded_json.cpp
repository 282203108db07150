#include "platform/bounded_json.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/safe_open.h"

namespace platform {
namespace {

[[noreturn]] void Refuse(size_t byte, const std::string& what) {
  throw nlohmann::json::parse_error::create(101, byte, what, nullptr);
}

}  // namespace

nlohmann::json ParseBoundedJson(std::string_view text, size_t max_depth, size_t max_bytes) {
  if (text.size() > max_bytes) {
    Refuse(max_bytes + 1, "document longer than " + std::to_string(max_bytes) + " bytes");
  }
  // Brackets outside strings give the nesting of a well-formed document; a
  // malformed one is refused by the parser anyway. The parser reads no
  // further than a zero byte, and neither does the count.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) Refuse(i + 1, "nesting deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    // A number past a double's range: malformed for every caller.
    Refuse(0, e.what());
  }
}

nlohmann::json ReadBoundedJsonFile(const std::filesystem::path& path, size_t max_depth, size_t max_bytes) {
  std::error_code why;
  std::optional<std::string> text = ReadRegularFile(path, max_bytes, &why);
  if (!text) throw std::system_error(why, path.string());
  return ParseBoundedJson(*text, max_depth, max_bytes);
}

}  // namespace platform
