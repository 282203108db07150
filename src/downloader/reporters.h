// The progress (every 500 ms) and speed (every 1000 ms) reporters of a run,
// each on its own task so a slow callback never delays the transfers.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "downloader/options.h"
#include "downloader/slice_manager.h"

namespace ranger {

class ProgressHandler {
 public:
  // Starts the task when a manager is given; it ends when stop_event or
  // user_stop_event is set. The destructor waits for it.
  ProgressHandler(Options& options, std::shared_ptr<SliceManager> manager);
  ~ProgressHandler();

 private:
  void Loop();

  std::future<void> task_;
  Options& options_;
  std::shared_ptr<SliceManager> manager_;
};

class SpeedHandler {
 public:
  // start_total: bytes received when the reporter is created; only growth
  // past the highest total reported is reported.
  SpeedHandler(int64_t start_total, Options& options, std::shared_ptr<SliceManager> manager);
  ~SpeedHandler();

 private:
  void Loop();

  std::future<void> task_;
  int64_t last_total_;
  Options& options_;
  std::shared_ptr<SliceManager> manager_;
};

}  // namespace ranger
