// The gateway's app-information and app-detail replies, and the disk space
// the install core reads from the app information. The input is the
// package name, a NUL byte, then the reply text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "global_config/g_config.h"
#include "network/app_detail_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string pkg_name = cut == std::string::npos ? std::string("com.example.game") : input.substr(0, cut);
  std::string body = cut == std::string::npos ? input : input.substr(cut + 1);

  std::string parse_error;
  if (std::optional<std::string> info = network::AppInfoOfReply(body, &parse_error)) {
    // The install core reads the text again.
    if (nlohmann::json::parse(*info, nullptr, false).is_discarded()) std::abort();
    GetDiskSpaceRequired(*info);
  }
  if (std::optional<network::AppDetail> detail = network::AppDetailOfReply(body, pkg_name)) {
    // The Configs.db copy must read back as what was received.
    nlohmann::json stored = *detail;
    network::AppDetail again = nlohmann::json::parse(stored.dump()).get<network::AppDetail>();
    if (nlohmann::json(again) != stored) std::abort();
  }
  return 0;
}
