/*
 * Runs the installer's start-up and shut-down around the process-wide GConfig. Initialize starts
 * the log and the crash filter, checks the registry, wires the request-record and graphics
 * sources, loads the configuration, adds the firewall rule, starts reporting and the IPC receiver,
 * and takes the named instance mutex when the product is not installed. Any failed check ends the
 * run through EndStartup, which sets an error code and returns false. Uninitialize runs its
 * teardown at most once and reports the end stage with a duration measured from the stamp
 * Initialize set. The instance-mutex helpers derive the mutex name and scope from the channel, the
 * install action and elevation.
 */
#include "boot/initialize.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "boot/env_info_sources.h"
#include "boot/front_end.h"
#include "boot/ipc_receiver.h"
#include "common/feedback/diagnosis/system_facts.h"
#include "common/hardware/graphic_info_detector.h"
#include "foundation/logger.h"
#include "foundation/process.h"
#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "impl/install_interface.h"
#include "impl/user_control.h"
#include "platform/close_request.h"
#include "platform/fault_point.h"
#include "platform/machine_fault.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/ui/log_sink.h"
#include "platform/ui/window_tools.h"
#include "platform/winpath.h"
#include "report/transport_mgr.h"
#include "telemetry/installer_events.h"
#include "telemetry/report_setup.h"
#include "tool/auto_continue_install.h"
#include "tool/feedback/crash_filter.h"
#include "tool/firewall_rule.h"

namespace {

// Steady-clock nanoseconds taken when reporting starts. It stays 0 if Initialize stopped before
// that point, and Uninitialize then reports a duration of 0.
std::atomic<int64_t> g_run_start_stamp{0};

// Uses the steady clock, so a wall-clock change during the run cannot make the duration negative.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rule name -> program path; the installer keeps one rule for itself.
std::map<std::string, std::string> FirewallRuleTable() {
  // Initialize adds the rules by walking this table and Uninitialize removes them by walking it
  // again, so an entry added here is also removed at shut-down.
  return {{kInstallerFirewallRuleName, product::ExePath()}};
}

// Snapshot of the configuration handed to the reporter as its state provider. Optional
// install-config fields fall back to empty text or 0, so a field missing from the install JSON is
// reported as 0 rather than left out.
InstallerReportState ReportStateOfConfig() {
  const GConfig& c = GConfig::Instance();
  InstallerReportState s;
  s.error_code = c.error_code;
  s.detail_code_0 = c.detail_code_0;
  s.detail_code_1 = c.detail_code_1;
  s.detail_code_2 = c.detail_code_2;
  s.detail_code_3 = c.detail_code_3;
  s.error_message = c.error_message;
  s.error_message_1 = c.error_message_1;
  s.error_message_2 = c.error_message_2;
  s.current_component = c.current_component;
  s.install_duration = c.install_duration;
  s.install_ui = c.install_ui;
  const InstallConfig& ic = c.install_config;
  s.app_id = ic.app_id.value_or("");
  s.app_type = static_cast<uint32_t>(ic.app_type.value_or(0));
  s.channel_id = ic.channel_id.value_or(0);
  s.build_id = ic.build_id.value_or(0);
  s.installer_version = ic.version.value_or("");
  s.from_source = c.from_source;
  s.product_installed = GConfig::IsProductInstalled();
  s.exp_id = GConfig::GetExpId();
  s.sdk_product = c.sdk_product;
  s.engine_type = static_cast<uint32_t>(c.engine_type);
  s.disk_strategy = c.disk_strategy;
  s.ctrl_flags = c.ctrl_flags;
  s.from = c.from;
  s.use_outer_resource = c.use_outer_resource;
  s.authorize_checked = c.authorize_checked;
  s.create_start_menu_link = ic.create_start_menu_link.value_or(0);
  s.create_desktop_link = ic.create_desktop_link.value_or(0);
  s.auto_start_market = ic.auto_start_market.value_or(0);
  return s;
}

// Ends the start-up: after a close request with the cancel code, else with
// 101 and `reason` on stderr and in the log (which may not be writable).
bool EndStartup(const std::string& reason, bool reporting_up) {
  // Writes the code into the shared configuration before any report goes out, so the report and
  // later readers of GConfig see it. It always returns false, so callers can return its result
  // directly.
  GConfig& config = GConfig::Instance();
  if (platform::CloseRequested()) {
    config.error_code = static_cast<int32_t>(InstErrorCode::Canceled);
    LOG("close request during the start-up; the run ends with {}", config.error_code);
  } else {
    config.error_code = static_cast<int32_t>(InstErrorCode::InitFailed);
    std::fprintf(stderr, "velmars: start-up failed: %s; the run ends with %d\n", reason.c_str(), config.error_code);
    std::fflush(stderr);
    LOG("start-up failed: {}; the run ends with {}", reason, config.error_code);
  }
  // reporting_up is false on the calls made before InitReport has run, so no error report is tried
  // before reporting exists.
  if (reporting_up) ReportInstallError({});
  return false;
}

// The close request is checked first, so a close ends with the cancel code even when the machine
// also has a fault. The empty reason is never printed, because EndStartup takes the close branch.
bool StartupHoldsSoFar(bool reporting_up) {
  if (platform::CloseRequested()) return EndStartup({}, reporting_up);
  if (std::optional<std::string> fault = platform::MachineFault()) return EndStartup(*fault, reporting_up);
  return true;
}

}  // namespace

// The form to use once InitReport has run, so a failure is also reported.
bool StartupHolds() { return StartupHoldsSoFar(true); }

// For example, channel 7 with install action 1 gives "PlayHarborInstaller.exe-7". Every other
// action gives the bare name, so those runs share one mutex across channels.
std::string InstallerInstanceMutexName(uint64_t channel_id, int32_t install_action) {
  if (install_action == 1) return fmt::format("{}-{}", "PlayHarborInstaller.exe", channel_id);
  return "PlayHarborInstaller.exe";
}

// Action 1 asks for a global mutex only when elevated; every other action always asks for a global
// one.
bool InstallerInstanceMutexGlobal(int32_t install_action, bool elevated) {
  return install_action == 1 ? elevated : true;
}

// True for any outcome except kCreated, so a mutex that could not be made counts the same as one
// held by another process.
bool InstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  return TakeInstallerInstanceMutex(channel_id, install_action, elevated, nullptr) != NamedMutexOutcome::kCreated;
}

// Name and scope come from the two helpers above, so the take and the release agree whenever they
// get the same arguments.
NamedMutexOutcome TakeInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated,
                                             std::string* error) {
  return CreateNamedMutexChecked(InstallerInstanceMutexName(channel_id, install_action),
                                 InstallerInstanceMutexGlobal(install_action, elevated), error);
}

// Needs the same channel, action and elevation as the take; otherwise it addresses a different
// name or scope.
bool ReleaseInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  return ReleaseNamedMutex(InstallerInstanceMutexName(channel_id, install_action),
                           InstallerInstanceMutexGlobal(install_action, elevated));
}

// The id goes under the same key in both the machine hive and the user hive.
void SaveSvid(const std::string& id) {
  const std::string key = product::EnvRegistryKey();
  WriteRegistryString(HKEY_LOCAL_MACHINE, key, "svid", id);
  WriteRegistryString(HKEY_CURRENT_USER, key, "svid", id);
}

void RemoveInstallResources() {
  std::error_code ec;
  // With the error_code overload remove_all does not throw, so a missing or undeletable folder
  // does not stop the start-up.
  std::filesystem::remove_all(platform::winpath::ToHostOrInvalid(product::InstallResourcesDirectory()), ec);
}

bool Initialize(const std::string& command_line) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  // Before anything else can fault: a crash anywhere in the start-up writes
  // its lines and its record.
  feedback::InstallCrashFilter();
  platform::FaultPoint("start");
  // The window toolkit's own lines go to the product log as well.
  ui::SetLogSink([](const char* function, std::string_view message) {
    base::Logger::Instance().Log("{}", base::SourceLocation{0, 0, "", function}, base::CurrentThreadId(), message);
  });
  LOG("[cmd]: {}", command_line);
  LOG("[Architecture]: {}", product::ArchitectureName());
  // The registry is looked at before anything reads it: a damaged or full
  // one ends the run here with its reason, instead of failing every call.
  std::string registry_problem;
  if (platform::reg::Check(&registry_problem) != platform::reg::kSuccess) return EndStartup(registry_problem, false);
  product::InitEnvironment();
  // The configuration's disk check already asks the gateway for app details.
  InstallEnvInfoSources();
  // The diagnosis reports the OpenGL version of the graphics facts.
  feedback::SetGraphicsFactsSource(
      {[] { GraphicInfoDetector::GetInstance().WaitOpenglInfo(); },
       [] { return GraphicInfoDetector::GetInstance().info().opengl_version; }});
  // A continued run takes its install JSON from the saved task.
  InstallContinuedTaskStore();
  GConfig& config = GConfig::Instance();
  // Init sends the gateway request, which is why the request-record sources are installed before
  // it.
  config.Init();
  // Checked without reporting, because InitReport has not run yet.
  if (!StartupHoldsSoFar(false)) return false;

  for (const auto& [name, path] : FirewallRuleTable()) AddFirewallRule(name, path);

  // The provider is set before InitReport and before the first stage report.
  SetInstallerReportStateProvider(ReportStateOfConfig);
  InitReport();
  // Stamped just before the stage-0 start report, so the duration in Uninitialize counts from that
  // report.
  g_run_start_stamp = SteadyNowNs();
  ReportInstallerStage(0, true, 0, 0);
  feedback::StartLeftOverCrashDelivery();
  // From here on a failure is also reported, because InitReport has run.
  if (!StartupHolds()) return false;

  // Control commands are taken from the first packet on.
  UserControl::Instance().RegisterIpc();
  // Install action 1 registers as the downloader client type; every other action registers as the
  // installer.
  StartIpcReceiver(config.install_action == 1 ? kClientTypeInstallerDownloader : kClientTypeInstaller);

  // An installed product skips the single-instance check, and no mutex is taken.
  if (!GConfig::IsProductInstalled()) {
    uint64_t channel_id = config.install_config.channel_id.value_or(0);
    std::string mutex_problem;
    const NamedMutexOutcome instance =
        TakeInstallerInstanceMutex(channel_id, config.install_action, product::IsElevated(), &mutex_problem);
    // A mutex that cannot be made is no sign of another installer.
    if (instance == NamedMutexOutcome::kFailed) return EndStartup(mutex_problem, true);
    if (instance == NamedMutexOutcome::kExists) {
      // The code is set before the message and the report, so both of them carry it.
      config.error_code = static_cast<int32_t>(InstErrorCode::InitFailed);
      // Said in every mode: a calling script sees no box.
      const std::string reason = fmt::format(
          "another installer is running (it holds the named mutex {}); the run ends with {}",
          InstallerInstanceMutexName(channel_id, config.install_action), config.error_code);
      std::fprintf(stderr, "velmars: %s\n", reason.c_str());
      std::fflush(stderr);
      LOG("{}", reason);
      // Install mode 2 counts as silent: there is no box and no window raise, only stderr, the log
      // and the report.
      bool silent = config.install_config.install_mode.value_or(0) == 2;
      if (!silent) {
        platform::Settings settings = platform::GetSettings();
        TinyMessageBoxParams box;
        // The Toolbay product gets its own wording and raises the velmars_install_sdk window
        // instead of velmars_install.
        if (config.sdk_product == "Toolbay") {
          box.title = "提示";
          box.content = "检测到百川仓引擎已在运行中，请稍候";
        } else {
          box.title = "下载提示";
          box.content = "检测到有另一安装进程运行中。";
        }
        box.confirm_text = "确认";
        box.card_id = "existing_install_card";
        box.source_card_id = "none_card";
        box.feedback_number = settings.feedback_group_number;
        box.feedback_link = settings.feedback_group_link;
        // The box's answer is not used; the run ends either way.
        ShowTinyMessageBox(box);
        ui::BringWindowToFront(config.sdk_product == "Toolbay" ? "velmars_install_sdk" : "velmars_install");
      }
      ReportInstallError({});
      return false;
    }
  }
  // Reached only when every check passed, and for an installed product also without the mutex
  // check.
  RemoveInstallResources();
  return true;
}

void Uninitialize() {
  // call_once makes repeated calls, from any thread, run the teardown only once.
  static std::once_flag once;
  std::call_once(once, [] {
    int64_t start = g_run_start_stamp.load();
    // For example, a stamp taken 2,500,000,000 ns ago gives 2500 ms; a zero stamp gives 0.
    int64_t duration_ms = start ? (SteadyNowNs() - start) / 1000000 : 0;
    ReportInstallerStage(0, false, 0, duration_ms);
    StopIpcReceiver();
    // Removes by name the rules from the same table Initialize walked.
    for (const auto& [name, path] : FirewallRuleTable()) RemoveFirewallRule(name);
    // Drain the reporter's queue into the SDK, then give the SDK its time to
    // upload; what is left stays in its store.
    velmars_report::Reporter::GetInstance().TakePool().reset();
    TransportMgr::Instance().Stop();
    // The logger stops last, so every step above can still write its lines.
    base::Logger::Instance().Stop();
  });
}
