/*
 * Starts a diagnosis upload on a detached thread. StartDiagnosisUpload names the archive and the
 * remote path from the wall clock in 100 ns units and registers the task in a never-destroyed
 * registry; the thread then collects the archive, posts it to the log host, deletes it and signs
 * off in the registry. A 60-second gate turns a repeated start into a fresh remote path with no
 * upload behind it. For shutdown, WaitForDiagnosisUploads waits on the registry's count, and
 * EndDiagnosisUploads on timeout abandons the collections and deletes the archives still listed.
 * Tests may replace both clocks, which one mutex guards.
 */
#include "platform/thread.h"
#include "common/feedback/diagnosis/upload.h"

#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/feedback/diagnosis/collector.h"
#include "foundation/logger.h"
#include "foundation/machine_id.h"
#include "foundation/product_env.h"
#include "network/http_request.h"
#include "platform/settings.h"
#include "platform/winpath.h"

namespace feedback {
namespace {

// Measured on the steady clock from the last start that really launched an upload.
constexpr auto kGate = std::chrono::seconds(60);

struct DiagnosisUploadTask {
  std::string remote_path;
  std::string archive_path;
};

std::mutex g_clock_mutex;
DiagnosisClock g_clock;
// Read and written only by the starting (UI) thread.
std::optional<std::chrono::steady_clock::time_point> g_last_start;

uint64_t NowUnits() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  // The lock is held while a test clock runs, so that function must not call anything that takes
  // g_clock_mutex.
  return g_clock.wall_units ? g_clock.wall_units() : WallClockUnits();
}

std::chrono::steady_clock::time_point NowSteady() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  return g_clock.steady ? g_clock.steady() : std::chrono::steady_clock::now();
}

// The uploads still running. Never destroyed: a detached thread may reach
// it while the process's static objects go.
struct RunningUploads {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
  // The archives of the diagnoses still running (host paths).
  std::multiset<std::filesystem::path> archives;
};
RunningUploads& Running() {
  // Never freed, so a detached thread finishing during exit still finds a live mutex and condition
  // variable.
  static RunningUploads* running = new RunningUploads;
  return *running;
}

void DiagnosisUploadThread(std::unique_ptr<DiagnosisUploadTask> task) {
  // Upload returns false when no archive exists, so a failed collection ends without a request.
  CollectDiagnosis(task->archive_path, {});
  Upload(task->remote_path, task->archive_path);
  // The user's logs do not stay behind, whether or not they were sent.
  const std::filesystem::path archive = platform::winpath::ToHostOrInvalid(task->archive_path);
  std::error_code ec;
  std::filesystem::remove(archive, ec);
  // The task is freed before the count drops, so none of it outlives a successful wait.
  task.reset();
  RunningUploads& running = Running();
  std::lock_guard<std::mutex> lock(running.mutex);
  // Erasing through the iterator removes one entry only; two starts sharing a name each keep their
  // own.
  if (auto it = running.archives.find(archive); it != running.archives.end()) running.archives.erase(it);
  --running.count;
  running.done.notify_all();
}

}  // namespace

void SetDiagnosisClockForTesting(DiagnosisClock clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}

uint64_t WallClockUnits() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Example: 1 s and 500 ns give 10000000 + 5 = 10000005 units.
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

std::string FormatLocalDate() {
  // The units are divided back into whole seconds for localtime_r.
  time_t now = static_cast<time_t>(NowUnits() / 10000000ull);
  tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y/%m/%d", &local);
  return text;
}

std::string DiagnosisRemotePath(std::string_view t) {
  // The slashes of the date also make year, month and day separate path levels.
  return fmt::format("playharbor/diagnosis/{}/{}/{}.7z", FormatLocalDate(), base::zwyz_guid::GetGuid(), t);
}

std::string DiagnosisArchivePath(std::string_view t) {
  return platform::winpath::Join(ProductEnv::Instance().GetTempDirectory(TempDirectory::Root),
                                 fmt::format("{}-{}.7z", "PlayHarborDiagnosis", t));
}

std::string DiagnosisUploadUrl(std::string_view remote_path) {
  platform::Settings settings = platform::GetSettings();
  // API debug mode sends uploads to the test host.
  const std::string& host = ProductEnv::Instance().IsApiDebugMode() ? settings.log_test_host : settings.log_host;
  return fmt::format("https://{}/upload/callback_log?remote_path={}", host, remote_path);
}

std::string StartDiagnosisUpload() {
  auto now = NowSteady();
  // A gated start leaves g_last_start alone, so the gate keeps counting from the last real start.
  if (g_last_start && now - *g_last_start < kGate) return DiagnosisRemotePath(std::to_string(NowUnits()));
  g_last_start = now;
  // One value of t names both the archive and the remote file, so they match.
  std::string t = std::to_string(NowUnits());
  auto task = std::make_unique<DiagnosisUploadTask>();
  task->remote_path = DiagnosisRemotePath(t);
  task->archive_path = DiagnosisArchivePath(t);
  std::string remote = task->remote_path;
  {
    RunningUploads& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    ++running.count;
    // Registered before the thread exists, so the thread's decrement can never run before this
    // increment, and a wait right after start sees the upload.
    running.archives.insert(platform::winpath::ToHostOrInvalid(task->archive_path));
  }
  platform::Thread(DiagnosisUploadThread, std::move(task)).detach();
  return remote;
}

bool WaitForDiagnosisUploads(std::chrono::milliseconds limit) {
  RunningUploads& running = Running();
  std::unique_lock<std::mutex> lock(running.mutex);
  // The predicate covers spurious wake-ups; true only when the count reached 0 within the limit.
  return running.done.wait_for(lock, limit, [&] { return running.count == 0; });
}

bool EndDiagnosisUploads(std::chrono::milliseconds limit) {
  if (WaitForDiagnosisUploads(limit)) return true;
  // No archive appears after this; those already made are removed under
  // the threads that still read them (an open file stays readable).
  AbandonCollections();
  RunningUploads& running = Running();
  std::lock_guard<std::mutex> lock(running.mutex);
  // The entries stay listed; each running thread removes its own when it ends.
  for (const std::filesystem::path& archive : running.archives) {
    std::error_code ec;
    std::filesystem::remove(archive, ec);
  }
  return false;
}

bool Upload(std::string_view remote_path, std::string_view archive_path) {
  std::error_code ec;
  std::filesystem::path host = platform::winpath::ToHostOrInvalid(archive_path);
  // A status error counts as a missing file, so the call returns false without a request.
  if (!std::filesystem::exists(std::filesystem::status(host, ec))) return false;
  network::HttpResponse response = network::CurlUploadFile(DiagnosisUploadUrl(remote_path), host.string());
  // Success needs both a transport error of 0 and an HTTP code below 400.
  if (response.http_code < 400 && response.error_code == 0) return true;
  LOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
  return false;
}

}  // namespace feedback
