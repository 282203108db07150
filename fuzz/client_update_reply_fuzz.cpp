// The gateway's client-update reply: read, then written back in the stored
// form and read again to the same list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/data/client_update_info.h"
#include "fuzz_support.h"
#include "network/client_update_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string parse_error;
  std::optional<data::ClientUpdateInfo> info = network::ParseClientUpdateReply(body, &parse_error);
  if (!info) return 0;
  if (info->components.empty()) std::abort();
  // The stored copy (OTable.db) must read back as what was received.
  nlohmann::json stored = *info;
  data::ClientUpdateInfo again = stored.get<data::ClientUpdateInfo>();
  if (nlohmann::json(again) != stored) std::abort();
  return 0;
}
