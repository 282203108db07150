// The install window's app-detail fetch with a total time limit: the
// request and the icon download run on a thread of their own, and the
// caller waits at most the limit, so a gateway that never answers cannot
// keep the window from appearing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "network/app_detail_fetcher.h"

// The whole fetch may take this long (scaled by timing_scale).
inline constexpr std::chrono::milliseconds kAppDetailTotalLimit{5000};

struct FetchedAppDetail {
  network::AppDetail detail;
  bool icon_loaded = false;  // the icon file arrived and is a usable picture
};

enum class AppDetailWait { kDone, kNoDetail, kTimedOut };

// GetAppDetail of `app_id`, then (when `icon_file` is not empty) the
// detail's downloader_icon into `icon_file` (a Windows path) with
// libcurl; waits at most `limit`. An answer after the limit is dropped: the
// thread keeps only its own shared state and ends by itself.
AppDetailWait FetchAppDetailWithin(const std::string& app_id, const std::string& icon_file,
                                   std::chrono::milliseconds limit, FetchedAppDetail* out);

// Fetch threads that have not ended yet (a late answer still on its way).
int AppDetailFetchesRunning();
