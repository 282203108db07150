// The event reporter through which the installer sends analytics events.
// Until the analytics SDK is built, events are kept in a small in-memory
// ring (tests read it back) and otherwise dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmars_report {

// Parameters of one event, ordered by key.
using ParamMap = std::map<std::string, std::string>;

struct ReportedEvent {
  std::string name;
  ParamMap params;
};

class Reporter {
 public:
  static Reporter& GetInstance();

  // Queues or sends one event. Never blocks on the network.
  void Report(const std::string& event_name, const ParamMap& params);

  // Drains the worker (no-op while events are only recorded).
  void Stop();

  // The last events reported (at most kKeep), oldest first.
  std::vector<ReportedEvent> RecentEvents() const;

  static constexpr size_t kKeep = 1000;

 private:
  Reporter() = default;
  mutable std::mutex mutex_;
  std::deque<ReportedEvent> recent_;
};

}  // namespace velmars_report
