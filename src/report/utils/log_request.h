// One SDK log line per request event.
#pragma once

#include <string_view>

class TallyRequest;

namespace utils {

// "<tag>, event_code=..., log_id=..., event_time=..., report_count=N".
void LogRequest(std::string_view tag, const TallyRequest& request);

}  // namespace utils
