/*
 * A process-wide router that carries install control commands (resume, pause, stop) from IPC to
 * the install's notify target. Commands that arrive before Attach are held in a bounded queue. A
 * stop is recorded once, is final, and is handed over once: in Attach, or on its own thread in
 * Stop. mutex_ guards the shared state, while apply_mutex_ keeps Attach's delivery of held
 * commands and Command's delivery of new ones in order. RegisterIpc installs both an arrival
 * handler and an ordered handler, so a stop can act before queued commands.
 */
#include "impl/user_control.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "impl/installer_ipc.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query_responser.h"

namespace {

// Names used only in log lines.
const char* CommandName(int32_t code) {
  switch (code) {
    case 0: return "resume";
    case 1: return "pause";
    case 2: return "stop";
    default: return "command";
  }
}

}  // namespace

UserControl& UserControl::Instance() {
  static UserControl* control = new UserControl();  // the IPC handlers outlive every static
  return *control;
}

UserControl::~UserControl() {
  // The thread is moved out under the lock and joined after it is released, so the wait never
  // holds mutex_.
  platform::Thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = std::move(stop_thread_);
  }
  if (thread.joinable()) thread.join();
}

void UserControl::RegisterIpc() {
  std::call_once(registered_, [this] {
    ipc::IpcContext& context = ipc::IpcContext::Instance();
    // A stop is taken as it arrives; pause and resume wait their turn.
    context.handler()->RegisterOnArrival({kMsgInstallCtrl, [this](const ipc::IpcPacket& packet) {
                                            InstallCtrl ctrl;
                                            try {
                                              ctrl = packet.data.get<InstallCtrl>();
                                            } catch (const std::exception&) {
                                              return false;  // the ordered handler logs it
                                            }
                                            if (ctrl.code != 2 || !ControlIsForThisRun(ctrl)) return false;
                                            ctrl.caller_pid = packet.peer_pid;
                                            Stop(ctrl);
                                            return true;
                                          }});
    // Command also recognises a stop, and Stop ignores that second copy because stop_ is already
    // set.
    context.handler()->RegisterOrdered({kMsgInstallCtrl, [this](ipc::IpcPacketPtr packet) {
                                          if (!packet) return false;
                                          std::optional<InstallCtrl> ctrl = ReadInstallCtrl(packet->data, packet->peer_pid);
                                          if (ctrl) Command(*ctrl);
                                          return ctrl.has_value();
                                        }});
    // Stop queries are answered only in the download-only run (install_action 1).
    if (GConfig::Instance().install_action == 1) {
      auto stop_if_matching = [this](const nlohmann::json& data, std::optional<uint64_t> sender) {
        if (!StopQueryMatches(data)) return;
        InstallCtrl ctrl = StopOfThisRun();
        ctrl.caller_pid = sender;
        Stop(ctrl);
      };
      // Both the arrival form (with the sender) and the answering form (without one, replying
      // null) may fire. Stop keeps only the first.
      context.responser()->RegisterOnArrival({kQueryStopDownload, stop_if_matching});
      context.responser()->Register({kQueryStopDownload, [stop_if_matching](const nlohmann::json& data) {
                                       stop_if_matching(data, std::nullopt);
                                       return nlohmann::json(nullptr);
                                     }});
    }
  });
}

void UserControl::Attach(const std::weak_ptr<IInstallNotify>& target) {
  // apply_mutex_ stays held through delivery, so a Command arriving meanwhile waits until the held
  // commands have reached the target.
  std::lock_guard<std::mutex> order(apply_mutex_);
  std::deque<InstallCtrl> held;
  std::optional<InstallCtrl> stop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
    attached_ = true;
    held.swap(held_);
    // stop_handed_ ensures that Attach and Stop never both deliver the same stop.
    if (stop_ && !stop_handed_) {
      stop_handed_ = true;
      stop = stop_;
    }
  }
  // A pending stop supersedes the held commands; they are dropped without being applied.
  if (stop) {
    ApplyStop(target, *stop);
    return;
  }
  if (!held.empty()) LOG("[user-ctrl] {} commands that came before the install existed are applied", held.size());
  // When the target is already gone, the held commands are lost.
  if (auto notify = target.lock()) {
    for (const InstallCtrl& ctrl : held) notify->OnUserInstallCtrl(ctrl);
  }
}

void UserControl::Command(const InstallCtrl& ctrl) {
  // A stop skips apply_mutex_ so that it is not stuck behind ordered delivery.
  if (ctrl.code == 2 && ControlIsForThisRun(ctrl)) {
    Stop(ctrl);
    return;
  }
  std::lock_guard<std::mutex> order(apply_mutex_);
  std::weak_ptr<IInstallNotify> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      // A stop is final.
      static base::LogBurst after_stop("[user-ctrl] after the stop");
      LOG_BURST(after_stop, "[user-ctrl] {} from pid {} after the stop: not applied", CommandName(ctrl.code),
                ctrl.caller_pid.value_or(0));
      return;
    }
    if (!attached_) {
      // The queue is bounded at kHeldControlCommands. Example: with a limit of N, the N+1st
      // command pushes out the oldest.
      if (held_.size() >= kHeldControlCommands) {
        static base::LogBurst overflow("[user-ctrl] held command dropped");
        const InstallCtrl& oldest = held_.front();
        LOG_BURST(overflow, "[user-ctrl] held command dropped: {} from pid {} (more than {} came before the install)",
                  CommandName(oldest.code), oldest.caller_pid.value_or(0), kHeldControlCommands);
        held_.pop_front();
      }
      held_.push_back(ctrl);
      return;
    }
    target = target_;
  }
  // The call happens outside mutex_ but still under apply_mutex_, which keeps deliveries in
  // arrival order.
  if (auto notify = target.lock()) notify->OnUserInstallCtrl(ctrl);
}

void UserControl::Stop(const InstallCtrl& ctrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first stop wins, and any later stop is ignored.
  if (stop_) return;
  stop_ = ctrl;
  // Before Attach the stop is only recorded; Attach delivers it.
  if (!attached_) {
    LOG("[user-ctrl] stop from pid {} kept until the install exists", ctrl.caller_pid.value_or(0));
    return;
  }
  stop_handed_ = true;
  // Applying it waits for the run to end: never on the receiving thread.
  stop_thread_ = platform::Thread([this, target = target_, stop = ctrl] { ApplyStop(target, stop); });
}

bool UserControl::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_.has_value();
}

void UserControl::ApplyStop(const std::weak_ptr<IInstallNotify>& target, const InstallCtrl& stop) {
  if (auto notify = target.lock()) notify->OnUserInstallCtrl(stop);
}

bool ControlIsForThisRun(const InstallCtrl& ctrl) {
  const GConfig& config = GConfig::Instance();
  // Absent fields compare as empty text, so an unset app_id on both sides matches. A code outside
  // 0..2, such as 3, never counts as this run's.
  return ctrl.app_id.value_or("") == config.install_config.app_id.value_or("") &&
         ctrl.source.value_or("") == config.sdk_product && ctrl.code >= 0 && ctrl.code <= 2;
}
