#include "platform/thread.h"
#include "toast/system_toast.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/logger.h"
#include "platform/desktop_notification.h"

namespace {

std::once_flag g_setup_once;
bool g_initialised = false;
// libnotify keeps unlocked state; one toast at a time.
std::mutex g_show_mutex;

void SetUpToasts() { g_initialised = platform::notification::Initialize(system_toast::AppName()); }

void ShowOnToastThread(const std::string& first_line, const std::string& second_line) {
  std::lock_guard<std::mutex> lock(g_show_mutex);
  std::call_once(g_setup_once, SetUpToasts);
  if (!g_initialised) {
    LOG("WinToast::initialize fail");
    return;
  }
  if (!platform::notification::Show(first_line, second_line)) LOG("showToast fail");
}

}  // namespace

namespace system_toast {

std::string AppName() { return fmt::format("{}安装器", "科文掌玩云舟"); }

}  // namespace system_toast

void ShowToast(const std::string& first_line, const std::string& second_line) {
  // A notification server that hangs must not hold up the install: the
  // D-Bus calls run on their own thread, which may outlive this call.
  auto handed_over = std::make_shared<std::promise<void>>();
  std::future<void> done = handed_over->get_future();
  try {
    platform::Thread([first_line, second_line, handed_over] {
      ShowOnToastThread(first_line, second_line);
      handed_over->set_value();
    }).detach();
  } catch (const std::system_error&) {
    LOG("showToast fail");
    return;
  }
  done.wait_for(system_toast::kShowWaitLimit);
}
