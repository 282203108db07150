/*
 * Runs the app-detail request, and optionally the icon download, on a detached thread while the
 * caller waits on a condition variable for at most a time limit. The thread and the caller share
 * one FetchState through shared_ptr copies, so the state lives until the later of the two lets go.
 * A thread that finishes late still writes into that state, but nobody reads it. A process-wide
 * counter goes up before each thread starts and comes down only after that thread has published,
 * so AppDetailFetchesRunning counts threads that have not finished.
 */
#include "platform/thread.h"
#include "wrapper/app_detail_fetch.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "network/http_request.h"
#include "platform/ui/picture_check.h"
#include "platform/winpath.h"

namespace {

// Fetch threads that have been started and have not yet published their result.
std::atomic<int> g_running{0};

struct FetchState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<FetchedAppDetail> result;
};

// Deletes any old file first, so an icon from an earlier run cannot pass as this one. The file is
// kept only when the request did not fail, the file exists and IsUsablePicture accepts it; every
// other outcome removes the file and returns false.
bool DownloadIcon(const std::string& url, const std::string& file) {
  const std::filesystem::path host = platform::winpath::ToHostOrInvalid(file);
  std::error_code ec;
  std::filesystem::remove(host, ec);
  const network::HttpResponse response = network::CurlDownload(url, file, ui::kMaxPictureFileBytes);
  if (network::RequestFailed(response) || !std::filesystem::exists(host, ec)) {
    std::filesystem::remove(host, ec);  // an error page or a cut-off picture
    return false;
  }
  if (ui::IsUsablePicture(host)) return true;
  std::filesystem::remove(host, ec);
  return false;
}

}  // namespace

AppDetailWait FetchAppDetailWithin(const std::string& app_id, const std::string& icon_file,
                                   std::chrono::milliseconds limit, FetchedAppDetail* out) {
  auto state = std::make_shared<FetchState>();
  // Raised before the thread exists, so a check made right after this call already counts the
  // fetch.
  g_running.fetch_add(1);
  platform::Thread([state, app_id, icon_file] {
    std::optional<FetchedAppDetail> result;
    if (std::optional<network::AppDetail> detail = network::GetAppDetail(app_id)) {
      result.emplace();
      result->detail = std::move(*detail);
      if (!icon_file.empty()) result->icon_loaded = DownloadIcon(result->detail.downloader_icon, icon_file);
    }
    // done and result are set under the lock, so the waiter's predicate sees both or neither.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
    g_running.fetch_sub(1);
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate guards against spurious wakeups. For example, with a limit of 5000 ms and an
  // answer at 6000 ms, this returns kTimedOut, leaves `out` untouched and lets the thread finish
  // on its own copy of the state.
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) return AppDetailWait::kTimedOut;
  // GetAppDetail gave nothing, so no icon was tried and `out` is left as it was.
  if (!state->result) return AppDetailWait::kNoDetail;
  *out = std::move(*state->result);
  return AppDetailWait::kDone;
}

int AppDetailFetchesRunning() { return g_running.load(); }
