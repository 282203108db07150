// The analytics SDK's records: the configuration, parameter maps and the
// request priority.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/param_map.h"

// Parameters computed at every event: name -> getter.
using ParamGetterMap = std::map<std::string, std::function<std::string()>>;

namespace Tally {
// Higher values leave the request store first. The installer uses 0.
enum RequestPriority : int32_t { kPriorityNormal = 0 };
}  // namespace Tally

struct TallyConfig {
  // 16 characters, upper-case letters and digits: names the store file, its
  // mutex and the INI counter files, and goes into every request.
  std::string app_key;
  int32_t transport_type = 1;  // 1 = TCP; anything else never sends
  std::string extra_text1;
  std::string extra_text2;
  std::string extra_text3;
  bool debug = false;      // debug app key and the SDK log
  std::string db_path;     // folder of the request store; "" = the default
  bool use_storage = true;
  int32_t uninit_wait_ms = 1000;
};

// The app key every request carries in debug mode.
inline constexpr const char* kTallyDebugAppKey = "TRACEMODEKY47382";
