// JSON from the gateway, read with the nesting and size limits: a document
// is read exactly when it is well-formed and within the limits (the depth
// measured here by the library's own iterative reader), and what is read
// goes through the recursive operations (writing, comparing) unharmed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/bounded_json.h"
#include "fuzz_support.h"

namespace {

// Counts the deepest nesting while the library checks the text.
struct DepthProbe : nlohmann::json_sax<nlohmann::json> {
  size_t depth = 0, deepest = 0;
  bool Open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool Close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a small depth limit now and then, so that the
  // limit itself is crossed often; the rest is the document.
  const size_t max_depth = data[0] < 32 ? data[0] % 8 : kMaxJsonDepth;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  DepthProbe probe;
  const bool well_formed = nlohmann::json::sax_parse(text, &probe);
  bool read = false;
  try {
    nlohmann::json doc = ParseBoundedJson(text, max_depth);
    read = true;
    nlohmann::json again = nlohmann::json::parse(doc.dump());
    if (again != doc) std::abort();
  } catch (const nlohmann::json::parse_error&) {
  }
  if (read != (well_formed && probe.deepest <= max_depth)) std::abort();
  return 0;
}
