// The diagnosis upload: names the archive and the remote path under which
// support finds it, collects and uploads on a detached thread, and keeps
// starts at least 60 seconds apart. The remote path is returned at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace feedback {

// The clocks of the upload: wall-clock time in 100-ns units since
// 1970-01-01 UTC (names and paths) and a steady clock (the gate only).
struct DiagnosisClock {
  std::function<uint64_t()> wall_units;
  std::function<std::chrono::steady_clock::time_point()> steady;
};
// Tests replace the clocks (an empty member keeps the real one).
void SetDiagnosisClockForTesting(DiagnosisClock clock);

// The current wall-clock time in 100-ns units since 1970.
uint64_t WallClockUnits();

// Starts a diagnosis (collect, upload, then remove the archive, on its own
// detached thread) unless one started less than 60 s ago by the steady
// clock; returns the remote path in both cases (for a refused start, a path
// with a fresh time for which nothing is uploaded).
std::string StartDiagnosisUpload();

// Waits up to `limit` for the diagnoses started to finish; true when none
// is running. The exit path calls it: a process that ends while an upload
// runs would tear down the TLS and logging state under that thread.
bool WaitForDiagnosisUploads(std::chrono::milliseconds limit);

// The exit path's wait: WaitForDiagnosisUploads, and when diagnoses are
// still running after `limit`, their work folders and archives are removed
// (and none is made afterwards) before the process leaves without them.
// True when none was running any more.
bool EndDiagnosisUploads(std::chrono::milliseconds limit);

// "playharbor/diagnosis/" + FormatLocalDate() + "/" + machine id + "/" + t + ".7z".
std::string DiagnosisRemotePath(std::string_view t);

// The local date of now as "%Y/%m/%d".
std::string FormatLocalDate();

// Windows path of the archive of time t: the product temp folder +
// "PlayHarborDiagnosis-<t>.7z".
std::string DiagnosisArchivePath(std::string_view t);

// The log service's upload URL for the remote path: the production host
// (`log_host`), or `log_test_host` in API debug mode.
std::string DiagnosisUploadUrl(std::string_view remote_path);

// Uploads the archive as a multipart form to the log service. True when
// the service answered below 400 without a transfer error; a missing
// archive gives false at once, other failures are logged with both codes.
bool Upload(std::string_view remote_path, std::string_view archive_path);

}  // namespace feedback
