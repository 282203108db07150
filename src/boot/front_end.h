// The front end as start-up drives it (the silent run or the window), and
// the message box of the refusal. Until the installer windows are wired in
// here, the default front end records the states it is given: the silent
// one returns from Exec at once, the window one runs until the program is
// asked to close. The default message box only logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "impl/install_interface.h"

// What the run installs.
enum class InstallKind { kNone, kInstall, kReinstall };

class FrontEnd : public IInstallNotify {
 public:
  // Takes the run's install object (sole owner).
  virtual void SetInstall(InstallKind kind) = 0;
  // Runs until the run is over.
  virtual void Exec() = 0;
};

// Records every state; `silent` chooses how Exec ends.
class RecordingFrontEnd : public FrontEnd {
 public:
  explicit RecordingFrontEnd(bool silent) : silent_(silent) {}
  void SetInstall(InstallKind kind) override { install_ = kind; }
  void Exec() override;
  void OnInstallState(const InstallNotifyRecord& record) override;
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyRecord& record) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  std::vector<InstallNotifyRecord> states() const;
  InstallKind install() const { return install_; }
  bool silent() const { return silent_; }

 private:
  bool silent_;
  InstallKind install_ = InstallKind::kNone;
  mutable std::mutex mutex_;
  std::vector<InstallNotifyRecord> states_;
};

using FrontEndFactory = std::function<std::shared_ptr<FrontEnd>(bool silent)>;
// Replaces the default front end (the installer windows register theirs).
void SetFrontEndFactory(FrontEndFactory factory);
std::shared_ptr<FrontEnd> CreateFrontEnd(bool silent);

struct TinyMessageBoxParams {
  std::string title;
  std::string content;
  std::string confirm_text;
  std::string cancel_text;
  std::string card_id;
  std::string source_card_id;
  std::string feedback_number;
  std::string feedback_link;
  uint64_t parent = 0;  // owner window handle (0: none)
};
using MessageBoxHandler = std::function<int(const TinyMessageBoxParams&)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
// Shows the box modally and returns 1 (confirm), 2 (cancel) or 8 (closed);
// the program registers the skinned box, the default only logs and returns 0.
int ShowTinyMessageBox(const TinyMessageBoxParams& params);
