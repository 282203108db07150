// How the install window ends a run once the components are installed:
// the store starts at once, or the store first checks the device, or the
// store installs the target app while the window follows its progress.
// Also the texts of the store's app-install states and the stoppable
// thread the window keeps for the environment watchdog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "impl/install_interface.h"

// What the completion depends on.
struct CompletionFacts {
  bool has_target_app = false;
  int32_t ctrl_flags = 0;
  bool main_version_new_enough = true;
  bool product_installed = false;             // before this run
  int32_t continue_count = 0;
  int32_t store_auto_start_switch = 1;        // only read when installed
  std::optional<uint32_t> auto_start_market;  // of the install configuration
};
// The facts of this run (GConfig, registry, installed version).
CompletionFacts CurrentCompletionFacts();

enum class CompletionPath {
  kLaunchStoreAndExit,  // no target app or no control bit 4
  kEnvironmentCheck,    // bits 4 and 1 and a store new enough for the check
  kStoreInstallsApp,    // bit 4 without the check
};

struct CompletionPlan {
  CompletionPath path = CompletionPath::kLaunchStoreAndExit;
  // Save the continue task (fewer than three continuations so far).
  bool save_continue_task = false;
  // Add the Run value, which is only done once the task is saved: when the
  // store will not start by itself at the next logon.
  bool add_run_value = false;
};
CompletionPlan PlanCompletion(const CompletionFacts& facts);

// The "progress" text of an app-install record as a number; nullopt unless
// the whole text is a finite decimal number.
std::optional<double> ParseAppProgress(const std::string& text);

// The installing card while the store downloads the app: `fraction` is
// clamped to 0..1; the bar goes on from progress_share * 100 to 100.
struct AppDownloadView {
  std::string text;
  int value = 0;
  bool busy = false;  // closing is refused in the last tenth
};
AppDownloadView AppDownloadViewOf(double fraction, double progress_share, const std::string& name);

// The item the app-install texts name: empty, except while the store
// installs the engine ("纳特小程序组件" for app types 2 and 3, else
// "虚拟化组件").
std::string AppInstallItemName(const InstallerAppInstallState& state);

// A stoppable thread kept by its owner: a new one stops and joins the old,
// and the owner's end stops and joins it. When the owner ends on that very
// thread (it held the last reference), the thread is left to finish.
class OwnedJThread {
 public:
  OwnedJThread() = default;
  OwnedJThread(const OwnedJThread&) = delete;
  OwnedJThread& operator=(const OwnedJThread&) = delete;
  ~OwnedJThread() { Stop(); }

  void Start(platform::JThread thread);
  // Requests a stop and waits for the thread; false when none was held.
  bool Stop();
  bool running() const { return thread_.joinable(); }

 private:
  platform::JThread thread_;
};
