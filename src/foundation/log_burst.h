// Log lines that a peer can cause once per message, such as a line per
// IPC packet: a flood of packets must not fill the disk through the log.
// Each such line goes through a LogRateLimit of its own: at most one is
// written per window, the first of a burst at once, the next once a window
// has passed, carrying how many were left out in between. Lines left out at
// the end of a burst get a line with their count once the window has
// passed (the logger's writer looks) or when the log stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/log_rate_limit.h"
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
  uint64_t skipped();

  // " (N more like it not written)", or "" for 0.
  static std::string SkippedText(uint64_t skipped);

  // The logger's writer: writes the count line of every burst whose window
  // has passed (all of them with `all`).
  static void WriteCounts(bool all);
  // Whether some burst has lines left out and not yet counted.
  static bool AnyLeftOut();

 private:
  // Writes the count line when there is one; under mutex_.
  void WriteCountLocked(bool all);

  const char* what_;
  std::mutex mutex_;
  LogRateLimit limit_;
  bool left_out_ = false;  // lines left out since the last line; under mutex_
  const char* function_ = "";
};

}  // namespace base

// LOG_BURST(burst, "text {}", value): LOG for a line that a peer can cause
// once per message; `burst` is a static base::LogBurst of the line.
#define LOG_BURST(burst, format, ...)                                                              \
  do {                                                                                             \
    uint64_t velmars_skipped_ = 0;                                                                 \
    if ((burst).Admit(__func__, &velmars_skipped_)) {                                              \
      LOG(format "{}", __VA_ARGS__ __VA_OPT__(, )::base::LogBurst::SkippedText(velmars_skipped_)); \
    }                                                                                              \
  } while (0)
