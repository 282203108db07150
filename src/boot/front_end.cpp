/*
 * Keeps the front-end factory and the message-box handler in file-level globals guarded by one
 * mutex. Each setter replaces its hook under the lock. Each user copies its hook under the lock
 * and calls the copy after releasing it, so a hook can call a setter without deadlock.
 */
#include "boot/front_end.h"

#include <mutex>

#include "foundation/logger.h"

namespace {
std::mutex g_hooks_mutex;
FrontEndFactory g_front_end_factory;
MessageBoxHandler g_message_box_handler;
}  // namespace

void SetFrontEndFactory(FrontEndFactory factory) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_front_end_factory = std::move(factory);
}

std::shared_ptr<FrontEnd> CreateFrontEnd(bool silent) {
  FrontEndFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    factory = g_front_end_factory;
  }
  if (!factory) return nullptr;
  return factory(silent);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_message_box_handler = std::move(handler);
}

int ShowTinyMessageBox(const TinyMessageBoxParams& params) {
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    handler = g_message_box_handler;
  }
  if (handler) return handler(params);
  LOG("message box [{}] {}", params.title, params.content);
  return 0;
}
