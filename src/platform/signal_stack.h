// Alternate signal stacks: a thread that overflows its own stack can still
// run the crash handler on a stack of its own.
#pragma once

namespace platform {

// Gives the calling thread an alternate signal stack while it lives; the
// destructor takes it away again (only the stack it set up itself).
class ScopedSignalStack {
 public:
  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

// Gives the calling thread an alternate signal stack for the rest of its
// life (the main thread), once; a thread that has one keeps it.
void KeepSignalStack();

}  // namespace platform
