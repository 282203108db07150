// Log lines that a peer can cause once per message, such as a line per
// IPC packet: a flood of packets must not fill the disk through the log.
// Of such a line at most one is written per window: the first of a burst
// at once, the next only once a window has passed since, carrying how many
// were left out in between. A burst that ends with lines left out gets a
// line of its own with their count once its window has passed (the
// logger's writer looks) or when the log stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/logger.h"

namespace base {

class LogBurst {
 public:
  static constexpr std::chrono::milliseconds kWindow{10000};

  // `what` names the line in the count line ("InstallParamsChange").
  explicit LogBurst(const char* what, std::chrono::milliseconds window = kWindow);
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;

  // True when the caller writes its line now; *skipped is then how many
  // were left out since the last one written. `function` names the caller
  // in the count line.
  bool Admit(const char* function, uint64_t* skipped);
  // How many were left out and not yet counted in a line.
  uint64_t skipped() const;

  // " (N more like it not written)", or "" for 0.
  static std::string SkippedText(uint64_t skipped);

  // The logger's writer: writes the count line of every burst whose window
  // has passed (all of them with `all`). True while some burst still has
  // lines left out.
  static bool WriteCounts(bool all);
  // Whether some burst has lines left out and not yet counted.
  static bool AnyLeftOut();

 private:
  using Clock = std::chrono::steady_clock;
  // The count line, when due; under mutex_.
  void WriteCountLocked(Clock::time_point now, bool force);

  const char* what_;
  const std::chrono::milliseconds window_;
  mutable std::mutex mutex_;
  Clock::time_point last_written_{};
  bool written_once_ = false;
  uint64_t skipped_ = 0;
  const char* function_ = "";
};

}  // namespace base

// LOG_BURST(burst, "text {}", value): LOG for a line that a peer can cause
// once per message; `burst` is a static base::LogBurst of the line.
#define LOG_BURST(burst, format, ...)                                                          \
  do {                                                                                         \
    uint64_t velmars_skipped_ = 0;                                                             \
    if ((burst).Admit(__func__, &velmars_skipped_)) {                                          \
      LOG(format "{}", __VA_ARGS__ __VA_OPT__(, )::base::LogBurst::SkippedText(velmars_skipped_)); \
    }                                                                                          \
  } while (0)
