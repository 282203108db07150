// The toolkit's own diagnostics ("[ui] ..." lines) go to a sink its caller
// sets at start-up, the product log; without one they are dropped.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace ui {

// `function` is the toolkit function that speaks, `message` the line's text.
// Called on the speaking thread.
using LogSink = std::function<void(const char* function, std::string_view message)>;

// Replaces the sink; an empty one drops the lines.
void SetLogSink(LogSink sink);

bool HasLogSink();
void WriteLog(const char* function, std::string_view message);

}  // namespace ui

// UI_LOG("text {}", value): one diagnostic line, formatted only when a sink
// is set. The format is checked at compile time.
#define UI_LOG(pattern, ...)                                                         \
  do {                                                                               \
    if (::ui::HasLogSink()) {                                                        \
      ::ui::WriteLog(__func__, ::fmt::format(pattern __VA_OPT__(, ) __VA_ARGS__));   \
    }                                                                                \
  } while (0)
