// The system toast: one desktop notification with two lines, shown when an
// install starts and the caller asked for install tips. Informative only:
// clicking or dismissing it does nothing.
#pragma once

#include <chrono>
#include <string>

namespace system_toast {

// The name the toasts carry, "科文掌玩云舟安装器".
std::string AppName();

// How long ShowToast waits for its toast to be handed over.
inline constexpr std::chrono::milliseconds kShowWaitLimit{2000};

}  // namespace system_toast

// Shows one toast with `first_line` as its title and `second_line` as its
// text (UTF-8). May be called from any thread and always returns: the toast
// is shown on a thread of its own and the caller waits for it at most
// kShowWaitLimit. The notification system is set up once per process, on
// the first call; when that failed, every call logs
// "WinToast::initialize fail" and shows nothing. A toast that the server
// does not take logs "showToast fail". Nothing is reported to the caller.
void ShowToast(const std::string& first_line, const std::string& second_line);
