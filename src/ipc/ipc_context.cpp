/*
 * Holds the process-wide IPC context: a handler pool and a one-thread ordered lane, both started
 * in the constructor, plus the handler, responder and quality monitor. Init once starts the
 * receiver and creates the presence mutex. Uninit once sets stopping, waits for the receiver,
 * drops it and the mutex, stops both pools within one shared budget and can save statistics.
 */
#include "ipc/ipc_context.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_quality_monitor.h"
#include "ipc/ipc_query_responser.h"
#include "ipc/ipc_receiver.h"
#include "ipc/presence.h"
#include "platform/ipc_channel.h"
#include "platform/named_mutex.h"

namespace ipc {
namespace {

// The product's base key; a process that has not set up the product
// environment (a helper program) gets the default product's.
std::string StatisticsRegistryKey() {
  ProductEnv& env = ProductEnv::Instance();
  std::string key = env.GetRegistryKey(ComponentType::Other);
  if (key.empty()) {
    // A process whose product environment was not set up gets the default product's key, read
    // again after Init.
    env.Init("PlayHarbor");
    key = env.GetRegistryKey(ComponentType::Other);
  }
  return key;
}

WorkerPool::Options HandlerPoolOptions(size_t max_queued) {
  WorkerPool::Options options;
  options.max_queued = max_queued;
  options.idle_exit = kHandlerIdleExit;
  options.on_exception = [](const char* what) {
    // Handlers work on what peers send.
    static base::LogBurst burst("IPC handler raised");
    LOG_BURST(burst, "IPC handler raised: {}", what ? what : "an unknown exception");
  };
  return options;
}

}  // namespace

IpcContext& IpcContext::Instance() {
  // Never deleted, so ~IpcContext does not run for this instance at process exit.
  static IpcContext* context = new IpcContext();  // outlives detached handler threads
  return *context;
}

IpcContext::IpcContext()
    : handler_(std::make_shared<IpcMsgHandler>()),
      responser_(std::make_shared<IpcQueryResponser>()),
      quality_(std::make_shared<IpcQualityMonitor>(StatisticsRegistryKey)),
      pool_(HandlerPoolOptions(kHandlerQueue)),
      ordered_lane_(HandlerPoolOptions(kOrderedQueue)) {
  pool_.Start(kHandlerThreads);
  ordered_lane_.Start(1);
}

// Handlers still busy finish on their own.
IpcContext::~IpcContext() {
  pool_.Stop(std::chrono::milliseconds(0));
  ordered_lane_.Stop(std::chrono::milliseconds(0));
}

void IpcContext::Init(ClientType own_type) {
  std::call_once(init_once_, [&] {
    own_type_ = own_type;
    stopping_ = false;
    bool elevated = ProcessElevated();
    auto receiver = std::make_unique<IpcReceiver>();
    receiver->Start(own_type, elevated);
    {
      std::lock_guard<std::mutex> lock(receiver_mutex_);
      receiver_ = std::move(receiver);
    }
    bool exists = false;
    presence_ = platform::NamedMutex::Create(InitedMutexName(own_type, elevated), &exists);
  });
}

void IpcContext::Uninit(bool save_statistics) {
  std::call_once(uninit_once_, [&] {
    // Once set, Send returns false and PostAfterWaiting no longer hands tasks to the receiver.
    stopping_.exchange(true);
    if (receiver_ && receiver_->running()) {
      // When the receive task does not end within 4 s, a type-10006 process exits at once without
      // further cleanup; other types carry on.
      if (!receiver_->WaitFor(kReceiverStopLimit) && own_type_.load() == ClientType::ZwyzAssistant) {
        std::_Exit(0);
      }
    }
    {
      std::lock_guard<std::mutex> lock(receiver_mutex_);
      receiver_.reset();
    }
    presence_.reset();
    // The deadline is taken first so both pools share one 2 s budget: if the handler pool uses 1.5
    // s, the ordered lane gets 0.5 s, and a negative rest is clamped to 0.
    const auto handlers_deadline = std::chrono::steady_clock::now() + kHandlerStopLimit;
    pool_.Stop(kHandlerStopLimit);
    ordered_lane_.Stop(std::max(std::chrono::milliseconds(0),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    handlers_deadline - std::chrono::steady_clock::now())));
    if (save_statistics && quality_) {
      quality_->SaveSendStatistics();
      quality_->SaveRecvStatistics();
    }
  });
}

void IpcContext::PostAfterWaiting(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(receiver_mutex_);
    if (receiver_ && receiver_->running() && !stopping()) {
      receiver_->AfterWaiting(std::move(task));
      return;
    }
  }
  // When no receiver is running or shutdown has begun, the task goes straight to the ordered lane.
  // If the lane refuses it, the task runs here on the caller's thread.
  if (!PostInOrder(task)) task();
}

bool IpcContext::Send(IpcPacketPtr packet, std::optional<bool> uac) {
  ClientType to = static_cast<ClientType>(packet->to);
  std::string name = ClientTypeName(to);
  if (name == "UNKNOWN") return false;
  IpcContext& context = Instance();
  if (context.stopping()) return false;
  // When uac is given, the addressee must also be present in that namespace, or nothing is sent.
  bool global = uac.has_value() ? *uac : IsClientRunning(to, true);
  if (!IsClientRunning(to, global)) return false;
  packet->send_time_us = NowMicros();
  bool sent = platform::ipc_channel::Send(name, global, ToWire(*packet), 0);
  context.quality()->CountSend(StatisticsKey{packet->from, packet->to, packet->msg_id}, sent);
  return sent;
}

}  // namespace ipc
