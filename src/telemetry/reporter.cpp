#include "telemetry/reporter.h"

namespace velmars_report {

Reporter& Reporter::GetInstance() {
  static Reporter* reporter = new Reporter();  // used by detached threads until exit
  return *reporter;
}

void Reporter::Report(const std::string& event_name, const ParamMap& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  recent_.push_back({event_name, params});
  if (recent_.size() > kKeep) recent_.pop_front();
}

void Reporter::Stop() {}

std::vector<ReportedEvent> Reporter::RecentEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace velmars_report
