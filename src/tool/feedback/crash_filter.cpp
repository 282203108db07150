#include "tool/feedback/crash_filter.h"

#include <fmt/format.h>

#include <thread>

#include "foundation/logger.h"
#include "report/transport_mgr.h"

namespace feedback {
namespace {

constexpr auto kCrashWait = std::chrono::milliseconds(2000);
constexpr int kMaxFrames = 8;

const void* Pointer(uintptr_t value) { return reinterpret_cast<const void*>(value); }

}  // namespace

ModuleLocation GetModuleOfAddress(uintptr_t address) { return platform::crash::ModuleOfAddress(address); }

CrashReport BuildCrashReport(uint32_t code, uintptr_t address, const std::vector<uintptr_t>& frames,
                             const std::function<ModuleLocation(uintptr_t)>& module_of) {
  CrashReport report;
  report.first = {{"code", std::to_string(code)}, {"type", "0"}};
  report.second = report.first;
  report.log_lines.push_back(fmt::format("Crash detected! Code: 0x{:X}, Address: {}", code, Pointer(address)));
  ModuleLocation module = module_of(address);
  report.log_lines.push_back(fmt::format("Module: {} Base: {}", module.name, Pointer(module.base)));
  report.second["type"] = "1";
  report.second["extra_code"] = fmt::format("{}|{}|{}", module.name, Pointer(module.base), Pointer(address));
  report.log_lines.push_back(fmt::format("frames {}", frames.size()));
  for (size_t i = 0; i < frames.size() && i < kMaxFrames; ++i) {
    ModuleLocation frame_module = module_of(frames[i]);
    report.log_lines.push_back(
        fmt::format("[{}] {} {} {}", i, frame_module.name, Pointer(frame_module.base), Pointer(frames[i])));
    report.second["detail_code_" + std::to_string(i)] =
        fmt::format("{}|{}", frame_module.name, frames[i] - frame_module.base);
  }
  return report;
}

void CrashHandler(const platform::crash::CrashRecord& record, const CrashDeliveryWait& wait,
                  std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  std::vector<uintptr_t> frames(record.frames, record.frames + std::max(0, std::min(record.frame_count, kMaxFrames)));
  CrashReport report = BuildCrashReport(platform::crash::ExceptionCodeOfSignal(record.signal), record.address, frames,
                                        GetModuleOfAddress);
  TransportMgr& transport = TransportMgr::Instance();
  uint64_t added_before = transport.added_count();
  velmars_report::Reporter& reporter = velmars_report::Reporter::GetInstance();
  reporter.Report("installer_crash", report.first);
  // The handler is a lambda where the system was built: its lines carry that name.
  const base::SourceLocation where{__LINE__, 0, __FILE__, "operator ()"};
  for (const auto& line : report.log_lines) base::Logger::Instance().Log("{}", where, base::CurrentThreadId(), line);
  reporter.Report("installer_crash", report.second);

  auto left = [&] {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return spent >= limit ? std::chrono::milliseconds(0) : limit - spent;
  };
  base::Logger::Instance().WaitWritten(left());
  if (wait) {
    wait(left());
    return;
  }
  // Both events kept in the request store: sent now, or by the next run.
  if (!transport.running()) return;
  while (transport.added_count() < added_before + 2 && left().count() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // still in the reporter's queue
  }
  transport.WaitRecorded(transport.added_count(), left());
}

void InstallCrashFilter(CrashDeliveryWait wait) {
  // The crash thread must finish a little before the handler stops waiting.
  auto limit = kCrashWait - std::chrono::milliseconds(100);
  platform::crash::Install(
      [wait = std::move(wait), limit](const platform::crash::CrashRecord& record) { CrashHandler(record, wait, limit); },
      kCrashWait);
}

}  // namespace feedback
