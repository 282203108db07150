// Control commands from other processes (message 50002: pause, resume,
// stop; the stop query of a download-only run), taken from the moment the
// IPC receiver starts, before the front end or its install exist.
//
// A stop is one bit: it is recorded the moment its packet arrives, ahead of
// anything waiting and of every budget, and applied on a thread of its own,
// so no flood of other callers can hold it back. Pauses and resumes keep
// their arrival order on the IPC layer's ordered lane. Until a front end
// takes the commands (Attach), they are held; Attach applies them in order,
// or only the stop when one came, since a stop is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "impl/install_interface.h"
#include "platform/thread.h"

// Commands held for a front end still to come: at most this many, the
// oldest dropped first (the last pause or resume decides the state).
inline constexpr size_t kHeldControlCommands = 64;

class UserControl {
 public:
  // The process's commands, which the IPC handlers reach.
  static UserControl& Instance();

  UserControl() = default;
  // Waits for the stop's thread, when one was started.
  ~UserControl();
  UserControl(const UserControl&) = delete;
  UserControl& operator=(const UserControl&) = delete;

  // Registers this object's handlers of message 50002 and, in a
  // download-only run, of the stop query with the IPC layer. Before the
  // receiver starts, so that nothing arrives unhandled. Once per object.
  void RegisterIpc();

  // Commands reach `target` from now on; the ones held are applied first,
  // on the calling thread, before this returns.
  void Attach(const std::weak_ptr<IInstallNotify>& target);

  // A command in arrival order (from the ordered lane): held, applied, or
  // left alone once a stop has come. A stop for this run goes to Stop.
  void Command(const InstallCtrl& ctrl);

  // A stop for this run: recorded at once and applied to the attached front
  // end on a thread of its own (or by Attach). Later stops change nothing.
  // Returns at once, also on the receiving thread.
  void Stop(const InstallCtrl& ctrl);

  bool stopped() const;

 private:
  // Hands the recorded stop to the target; once.
  void ApplyStop(const std::weak_ptr<IInstallNotify>& target, const InstallCtrl& stop);

  mutable std::mutex mutex_;
  std::weak_ptr<IInstallNotify> target_;  // under mutex_
  bool attached_ = false;                 // under mutex_
  std::optional<InstallCtrl> stop_;       // under mutex_
  bool stop_handed_ = false;              // under mutex_
  std::deque<InstallCtrl> held_;          // under mutex_
  // Held while a pause or resume is applied (and while Attach applies the
  // held ones), so that they reach the target in their order.
  std::mutex apply_mutex_;
  std::once_flag registered_;
  platform::Thread stop_thread_;  // under mutex_
};

// Whether `ctrl` is meant for this run: the configuration's app id and SDK
// product (absent counts as empty), and a code of 0, 1 or 2.
bool ControlIsForThisRun(const InstallCtrl& ctrl);
