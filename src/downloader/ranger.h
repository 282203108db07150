// The segmented downloader: splits a remote file into byte-range slices,
// fetches several at once, resumes across runs and verifies the result.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "downloader/entry_handler.h"
#include "downloader/file_helpers.h"
#include "downloader/options.h"
#include "downloader/result.h"

namespace ranger {

class Ranger {
 public:
  Ranger();
  // Stops an active run and waits for it.
  ~Ranger();
  Ranger(const Ranger&) = delete;
  Ranger& operator=(const Ranger&) = delete;

  // Starts a run for url into target_file_path. Refused with
  // ALREADY_DOWNLOADING while the previous run is active or still finishing,
  // INVALID_URL for an empty url, INVALID_TARGET_FILE_PATH for an unusable
  // path; a refusal is reported through the future and result callback too.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultCallback result, ProgressCallback progress,
                                   SpeedCallback speed);
  // Ends the current run at its next loop turn; nothing without a run.
  void stop();
  // Freeze and continue the transfers; only once the run has its slices.
  void pause();
  void resume();
  // 0 idle, 1 downloading, 2 paused.
  int32_t state() const;
  // Once the last run's future is ready: the digest (of options' hash_type,
  // lower-case hex) of the file it completed, computed while the bytes
  // arrived; empty when the run failed or no digest was wanted (see
  // Options::keep_digest).
  std::string last_digest() const;
  // Once the last run's future is ready: whether it continued bytes that an
  // earlier run had stored.
  bool last_run_resumed() const;
  // Once the last run's future is ready: errno of the last failed creation
  // of, write to or sync of its files (ENOSPC on a full disk); 0 when none
  // failed.
  int last_system_error() const;
  // Once the last run's future is ready: whether it ended because a request
  // met more than platform::kMaxRedirects redirects (a redirect loop); such
  // a run asks nothing again.
  bool last_run_redirect_loop() const;

  // Options may be changed only while state() is 0.
  Options& options() { return options_; }
  // 1..100; below 1 sets 1, above 100 is ignored.
  void set_thread_num(int32_t n);

 private:
  Options options_;
  std::shared_ptr<EntryHandler> entry_;
  mutable std::mutex mutex_;
};

}  // namespace ranger
