// The product's threads: a std::thread (or std::jthread, or the thread of
// std::async) whose callable runs with an alternate signal stack of its
// own, so that a stack overflow on any thread still reaches the crash
// handler. Used exactly like std::thread (std::jthread, std::async).
#pragma once

#include <functional>
#include <future>
#include <stop_token>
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
      : std::thread([call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>(std::forward<F>(f),
                                                                               std::forward<Args>(args)...)]() mutable {
          ScopedSignalStack stack;
          std::apply([](auto&&... parts) { std::invoke(std::move(parts)...); }, std::move(call));
        }) {}
};

class JThread : public std::jthread {
 public:
  JThread() noexcept = default;

  // Like std::jthread, `f` gets the thread's stop token first when it takes one.
  template <typename F, typename... Args>
  explicit JThread(F&& f, Args&&... args)
      : std::jthread([call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>(
                          std::forward<F>(f), std::forward<Args>(args)...)](std::stop_token stop) mutable {
          ScopedSignalStack stack;
          std::apply(
              [&stop](auto& fn, auto&... rest) {
                if constexpr (std::is_invocable_v<decltype(std::move(fn)), std::stop_token,
                                                  decltype(std::move(rest))...>) {
                  std::invoke(std::move(fn), stop, std::move(rest)...);
                } else {
                  std::invoke(std::move(fn), std::move(rest)...);
                }
              },
              call);
        }) {}
};

// std::async(std::launch::async, f, args...) with the stack: the future is
// std::async's own, so waiting for it joins the thread and the last one of
// a task still running waits for the task.
template <typename F, typename... Args>
[[nodiscard]] auto Async(F&& f, Args&&... args) {
  return std::async(std::launch::async,
                    [call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>(
                         std::forward<F>(f), std::forward<Args>(args)...)]() mutable -> decltype(auto) {
                      ScopedSignalStack stack;
                      return std::apply([](auto&&... parts) -> decltype(auto) { return std::invoke(std::move(parts)...); },
                                        std::move(call));
                    });
}

// Names the calling thread (the first 15 bytes), as ps and
// /proc/<pid>/task/<tid>/comm show it.
void NameThisThread(const char* name);

}  // namespace platform
