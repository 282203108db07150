#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace platform {
namespace {

// Room for the crash handler, its backtrace and its formatting.
constexpr size_t kStackSize = 128 * 1024;

bool HasSignalStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// Mapped rather than allocated: no allocator lock, and pages are only
// touched when a signal arrives.
void* InstallStack() {
  void* memory = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kStackSize);
    return nullptr;
  }
  return memory;
}

}  // namespace

ScopedSignalStack::ScopedSignalStack() {
  if (!HasSignalStack()) memory_ = InstallStack();
}

ScopedSignalStack::~ScopedSignalStack() {
  if (!memory_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, kStackSize);
}

void KeepSignalStack() {
  thread_local bool kept = false;
  if (kept) return;
  kept = HasSignalStack() || InstallStack() != nullptr;
}

}  // namespace platform
