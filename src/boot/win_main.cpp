// The program's run: start-up, the front end and its install object, the
// exit path.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "boot/front_end.h"
#include "boot/initialize.h"
#include "common/feedback/diagnosis/upload.h"
#include "foundation/logger.h"
#include "foundation/product_services.h"
#include "global_config/g_config.h"
#include "platform/thread.h"
#include "telemetry/env_status.h"

namespace {

// The environment-status report may not end before the exit path; it is
// given this long, then the process ends without running destructors that
// the thread could still reach.
constexpr std::chrono::seconds kEnvironmentStatusWait{2};
// A diagnosis the user started from a box gets this long to finish its
// upload after the window has gone, on the same terms.
constexpr std::chrono::seconds kDiagnosisUploadWait{10};

}  // namespace

int WinMain(const std::string& command_line) {
  if (!Initialize(command_line)) {
    Uninitialize();
    return GConfig::Instance().error_code;
  }
  SaveSvid(product::MachineGuid());
  // The machine id's shared section and the svid are the start-up's last
  // use of the machine's shared state.
  if (!StartupHolds()) {
    Uninitialize();
    return GConfig::Instance().error_code;
  }

  auto env_status = std::make_shared<std::packaged_task<void()>>(
      [] { ReportEnvStatus("PlayHarborInstaller.exe"); });
  std::future<void> env_status_done = env_status->get_future();
  platform::Thread([env_status] { (*env_status)(); }).detach();

  GConfig& config = GConfig::Instance();
  // A half-installed product is repaired in the window even for a silent
  // caller; without a display that window starts the repair by itself.
  const bool silent = config.install_config.install_mode.value_or(0) == 2 && !GConfig::IsProductInstalledNotFully();
  std::shared_ptr<FrontEnd> front_end = CreateFrontEnd(silent);

  InstallKind kind = InstallKind::kReinstall;
  if (!GConfig::IsProductInstalled()) {
    LOG("not install bcc");
    kind = InstallKind::kInstall;
  } else if (GConfig::IsProductFullyInstalled()) {
    LOG("already install fully bcc. no actual install");
    kind = InstallKind::kNone;
  } else if (config.ctrl_flags & 2) {
    LOG("alreay install engine. target is engine. no actual install");
    kind = InstallKind::kNone;
  }
  if (front_end) {
    front_end->SetInstall(kind);
    front_end->Exec();
  } else {
    LOG("no front end registered");
  }

  Uninitialize();
  int exit_code = config.error_code;
  front_end.reset();
  const bool env_status_ended = env_status_done.wait_for(kEnvironmentStatusWait) == std::future_status::ready;
  // Waited for even when the status report is not: a diagnosis left running
  // must not leave its archive behind.
  const bool uploads_ended = feedback::EndDiagnosisUploads(kDiagnosisUploadWait);
  if (!env_status_ended || !uploads_ended) {
    std::quick_exit(exit_code);  // the log is closed; leave the thread's objects alone
  }
  return exit_code;
}
