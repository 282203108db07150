// The gateway's recall reply and the feedback group read from its answer.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "network/recall_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string parse_error;
  std::optional<nlohmann::json> fields = network::RecallFieldsOfReply(body, &parse_error);
  if (!fields) return 0;
  network::ChirpGroupCfg cfg;
  network::ApplyChirpGroupAnswer(*fields, &cfg);
  return 0;
}
