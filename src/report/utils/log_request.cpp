/*
 * Writes one info-level log line for a request, and does no work when logging is off. A missing
 * log_id or event_time parameter prints as empty text.
 */
#include "report/utils/log_request.h"

#include "report/tally_request.h"
#include "report/utils/log/tally_log.h"

namespace utils {

void LogRequest(std::string_view tag, const TallyRequest& request) {
  if (!Tally::LoggingOn()) return;
  auto param = [&](const char* name) {
    auto it = request.params.find(name);
    return it == request.params.end() ? std::string() : it->second;
  };
  TALLY_LOG(Tally::kLogInfo, "utils::LogRequest")
      << tag << ", event_code=" << request.event_code << ", log_id=" << param("log_id")
      << ", event_time=" << param("event_time") << ", report_count=" << request.report_count;
}

}  // namespace utils
