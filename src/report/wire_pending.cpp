/*
 * Packs a request body as the event code, a newline, then the parameters as JSON, refusing an
 * empty event code.
 */
#include "report/wire_pending.h"

#include "report/request_storage.h"

bool PackRequestBody(const std::string& event_code, const ParamMap& params, std::string& body) {
  if (event_code.empty()) return false;
  body = event_code + "\n" + ParamsToJson(params);
  return true;
}

std::optional<int32_t> UnpackVerdict(const std::string&) { return std::nullopt; }
