// The product's threads: a std::thread whose callable runs with an
// alternate signal stack of its own, so that a stack overflow on any
// thread still reaches the crash handler. Used exactly like std::thread.
#pragma once

#include <functional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/signal_stack.h"

namespace platform {

class Thread : public std::thread {
 public:
  Thread() noexcept = default;

  template <typename F, typename... Args>
  explicit Thread(F&& f, Args&&... args)
      : std::thread([call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>(std::forward<F>(f), std::forward<Args>(args)...)]() mutable {
          ScopedSignalStack stack;
          std::apply([](auto&&... parts) { std::invoke(std::move(parts)...); }, std::move(call));
        }) {}
};

}  // namespace platform
