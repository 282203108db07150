#include "tool/feedback/crash_filter.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/product_services.h"
#include "platform/crash_lock_watch.h"
#include "platform/thread.h"
#include "platform/winpath.h"
#include "report/tally_client.h"
#include "report/tally_request.h"
#include "report/transport_mgr.h"
#include "report/uploader/tally_uploader.h"

namespace feedback {
namespace {

namespace crash = platform::crash;

constexpr auto kCrashWait = std::chrono::milliseconds(2000);
// A later run has time: the store answers in milliseconds when it works.
constexpr auto kLeftOverWait = std::chrono::seconds(10);
constexpr unsigned kBothKept = (1u << crash::kEventCount) - 1;
// The handler is a lambda where the system was built: its lines carry that name.
constexpr const char* kHandlerName = "operator ()";

crash::ModuleRef ToRef(const ModuleLocation& location) {
  crash::ModuleRef ref;
  size_t n = std::min(location.name.size(), sizeof(ref.name) - 1);
  location.name.copy(ref.name, n);
  ref.name[n] = '\0';
  ref.base = location.base;
  return ref;
}

std::string Line(const crash::CrashFacts& facts, int index) {
  platform::FixedText text;
  crash::FormatCrashLine(facts, index, text);
  return std::string(text.view());
}

std::filesystem::path UserDataFolder() { return platform::winpath::ToHostOrInvalid(product::UserDataRoot()); }

// What the filter was installed with, for the delivery of earlier records.
struct Installed {
  std::mutex mutex;
  bool installed = false;
  bool delivery_started = false;
  std::filesystem::path folder;
  CrashEventDelivery deliver;
};

Installed& InstalledFilter() {
  static auto* installed = new Installed();  // a detached thread may still read it at exit
  return *installed;
}

// Which of the events handed over the service took, and which ones the
// transport has let go of (taken, or given up).
struct DeliveryWatch {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned delivered = 0;
  unsigned let_go = 0;

  void Set(unsigned& bits, unsigned bit) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      bits |= bit;
    }
    changed.notify_all();
  }
};

// A request's own uploader, watched: an event the store could not keep
// counts as kept only once the service took it. Owned by its request, so
// it ends when the transport is done with the request.
class WatchedUploader : public TallyUploader {
 public:
  WatchedUploader(TallyRequest* request, std::shared_ptr<DeliveryWatch> watch, unsigned bit)
      : inner_(request->uploader), request_(request), watch_(std::move(watch)), bit_(bit) {}
  ~WatchedUploader() override { watch_->Set(watch_->let_go, bit_); }

  bool Upload(const std::string& host, int port, const std::string& body, std::string& reply) override {
    bool sent = inner_ && inner_->Upload(host, port, body, reply);
    // Judged as the request's own attempt judges it, on the same thread.
    if (sent && request_->CheckResponse(reply)) watch_->Set(watch_->delivered, bit_);
    return sent;
  }

 private:
  std::shared_ptr<TallyUploader> inner_;
  TallyRequest* request_;
  std::shared_ptr<DeliveryWatch> watch_;
  unsigned bit_;
};

}  // namespace

ModuleLocation GetModuleOfAddress(uintptr_t address) { return crash::ModuleOfAddress(address); }

CrashReport BuildCrashReport(const crash::CrashFacts& facts) {
  CrashReport report;
  report.first = {{"code", std::to_string(facts.code)}, {"type", "0"}};
  report.second = report.first;
  report.second["type"] = "1";
  report.second["extra_code"] =
      fmt::format("{}|{}|{}", facts.module.name, reinterpret_cast<const void*>(facts.module.base),
                  reinterpret_cast<const void*>(facts.address));
  for (int i = 0; i < crash::CrashLineCount(facts); ++i) report.log_lines.push_back(Line(facts, i));
  for (int i = 0; i < facts.frame_count && i < crash::kMaxFrames; ++i) {
    report.second["detail_code_" + std::to_string(i)] =
        fmt::format("{}|{}", facts.frame_modules[i].name, facts.frames[i] - facts.frame_modules[i].base);
  }
  return report;
}

CrashReport BuildCrashReport(uint32_t code, uintptr_t address, const std::vector<uintptr_t>& frames,
                             const std::function<ModuleLocation(uintptr_t)>& module_of) {
  crash::CrashFacts facts;
  facts.code = code;
  facts.address = address;
  facts.module = ToRef(module_of(address));
  facts.frame_count = static_cast<int>(frames.size());
  for (size_t i = 0; i < frames.size() && i < static_cast<size_t>(crash::kMaxFrames); ++i) {
    facts.frames[i] = frames[i];
    facts.frame_modules[i] = ToRef(module_of(frames[i]));
  }
  return BuildCrashReport(facts);
}

unsigned DeliverToRequestStore(const CrashReport& report, const bool kept[2],
                               std::chrono::steady_clock::time_point deadline, bool crashing) {
  TransportMgr& transport = TransportMgr::Instance();
  if (!transport.running()) return 0;
  // The crashed thread may hold a lock that making the events takes.
  if (crashing && !crash::WatchedLocksFree(deadline)) return 0;
  // Both are made before either is handed over: a delivery stuck in the
  // making leaves nothing half sent.
  const velmars_report::ParamMap* params[crash::kEventCount] = {&report.first, &report.second};
  std::shared_ptr<TallyRequest> requests[crash::kEventCount];
  auto watch = std::make_shared<DeliveryWatch>();
  unsigned handed = 0;
  for (int i = 0; i < crash::kEventCount; ++i) {
    if (kept[i]) continue;
    requests[i] = TallyClient::MakeRequest("installer_crash", *params[i], Tally::kPriorityNormal);
    if (!requests[i]) continue;
    handed |= 1u << i;
    if (!crashing) requests[i]->uploader = std::make_shared<WatchedUploader>(requests[i].get(), watch, 1u << i);
  }
  uint64_t last = 0;
  for (auto& request : requests) {
    if (request) last = std::max(last, transport.AddNewRequest(request));
  }
  if (last == 0) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || !transport.WaitRecorded(last, left)) return 0;
  unsigned stored = 0;
  for (int i = 0; i < crash::kEventCount; ++i) {
    if (requests[i] && requests[i]->id != 0) stored |= 1u << i;
  }
  // While crashing, only a stored row outlives the process.
  if (crashing) return stored;
  // An event the store could not keep (it did not open) is kept once the
  // service took it; one the transport gave up on is left to the record.
  for (auto& request : requests) request.reset();  // the transport's alone now
  std::unique_lock<std::mutex> lock(watch->mutex);
  const unsigned waiting = handed & ~stored;
  watch->changed.wait_until(lock, deadline, [&] { return (waiting & ~(watch->delivered | watch->let_go)) == 0; });
  return stored | (waiting & watch->delivered);
}

void DeliverLeftOverCrashRecords(const std::filesystem::path& folder, const std::filesystem::path& own,
                                 const CrashEventDelivery& deliver) {
  if (int n = crash::RecordFile::RemoveAbandonedTemporaries(folder)) {
    LOG("{} unfinished crash record file(s) of killed processes removed", n);
  }
  for (const auto& path : crash::RecordFile::List(folder, own)) {
    std::unique_ptr<crash::RecordFile> file;
    switch (crash::RecordFile::ClaimLeftOver(path, &file)) {
      case crash::RecordFile::Claim::kGone:
        continue;
      case crash::RecordFile::Claim::kLive:
        LOG("crash record {} belongs to a running process: left alone", path.string());
        continue;
      case crash::RecordFile::Claim::kTooLarge:
        LOG("crash record {} is too large: left alone", path.string());
        continue;
      case crash::RecordFile::Claim::kUntrusted:
        LOG("crash record {} is not a private file of this user: left alone", path.string());
        continue;
      case crash::RecordFile::Claim::kClaimed:
        break;
    }
    std::string text = file->Read();
    if (text.empty()) {  // its process ended without crashing
      file->Remove();
      continue;
    }
    auto record = crash::ParseRecord(text);
    if (!record) {
      LOG("crash record {} does not parse: left alone", path.string());
      continue;
    }
    if (record->kept[0] && record->kept[1]) {  // its own run kept both events
      file->Remove();
      continue;
    }
    unsigned kept =
        deliver(BuildCrashReport(record->facts), record->kept, std::chrono::steady_clock::now() + kLeftOverWait, false);
    unsigned all = kept;
    for (int i = 0; i < crash::kEventCount; ++i) {
      if (record->kept[i]) {
        all |= 1u << i;
      } else if (kept & (1u << i)) {
        file->MarkKept(i);
      }
    }
    if (all == kBothKept) {
      file->Remove();
      LOG("crash record {} delivered", path.string());
    } else {
      LOG("crash record {} not delivered yet: kept for the next run", path.string());
    }
  }
}

void InstallCrashFilter(CrashFilterSetup setup) {
  std::filesystem::path folder = setup.record_folder.empty() ? UserDataFolder() : setup.record_folder;
  crash::Options options;
  options.log_path = base::Logger::Instance().log_path();
  options.record_folder = folder;
  options.function_name = kHandlerName;
  options.limit = kCrashWait;
  CrashEventDelivery deliver = std::move(setup.deliver);
  options.deliver = [deliver](const crash::CrashFacts& facts, std::chrono::steady_clock::time_point deadline) {
    const bool none_kept[crash::kEventCount] = {};
    return deliver ? deliver(BuildCrashReport(facts), none_kept, deadline, true) : 0u;
  };
  if (!crash::Install(std::move(options))) return;
  Installed& installed = InstalledFilter();
  std::lock_guard<std::mutex> lock(installed.mutex);
  installed.installed = true;
  installed.folder = std::move(folder);
  installed.deliver = std::move(deliver);
}

void StartLeftOverCrashDelivery() {
  Installed& installed = InstalledFilter();
  std::lock_guard<std::mutex> lock(installed.mutex);
  if (!installed.installed || installed.delivery_started || !installed.deliver) return;
  installed.delivery_started = true;
  platform::Thread([folder = installed.folder, deliver = installed.deliver] {
    DeliverLeftOverCrashRecords(folder, crash::OwnRecordPath(), deliver);
  }).detach();
}

}  // namespace feedback
