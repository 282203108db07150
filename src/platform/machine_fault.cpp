/*
 * Keeps one process-wide fault string under a mutex, so only the first reason noted survives until
 * it is cleared.
 */
#include "platform/machine_fault.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& FaultMutex() {
  // Allocated and never freed, so calls made late in process exit still find it.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::optional<std::string>& Fault() {
  static auto* fault = new std::optional<std::string>();
  return *fault;
}

}  // namespace

void NoteMachineFault(const std::string& reason) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  if (!Fault()) Fault() = reason;
}

std::optional<std::string> MachineFault() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  return Fault();
}

void ClearMachineFault() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Fault().reset();
}

}  // namespace platform
