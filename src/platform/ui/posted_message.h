// Messages posted to a window from any thread: an id and an owned, typed
// payload. The UI thread owns the payload from then on; a message whose
// window is gone is dropped and its payload freed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ui {

class Window;

// Ids the window handles itself (never passed to OnPosted).
inline constexpr uint32_t kPostedClose = 0xFFFF0001;
inline constexpr uint32_t kPostedHide = 0xFFFF0002;

struct Payload {
  virtual ~Payload() = default;
};

template <typename T>
struct TypedPayload : Payload {
  explicit TypedPayload(T v) : value(std::move(v)) {}
  T value;
};

struct PostedMessage {
  uint32_t id = 0;
  std::unique_ptr<Payload> payload;
  // The payload when it is a T (posted as T), else null.
  template <typename T>
  T* Get() const {
    auto* typed = dynamic_cast<TypedPayload<T>*>(payload.get());
    return typed ? &typed->value : nullptr;
  }
  // Takes the payload's value out (the message keeps an empty shell).
  template <typename T>
  std::unique_ptr<T> Take() {
    T* v = Get<T>();
    return v ? std::make_unique<T>(std::move(*v)) : nullptr;
  }
};

// A window's liveness, shared weakly with posters: reset when it closes.
struct WindowToken {
  Window* window = nullptr;
};

// The loop's cross-thread queue, woken through an eventfd.
class PostQueue {
 public:
  PostQueue();
  ~PostQueue();
  PostQueue(const PostQueue&) = delete;
  PostQueue& operator=(const PostQueue&) = delete;

  using Item = std::pair<std::weak_ptr<WindowToken>, PostedMessage>;
  void Push(std::weak_ptr<WindowToken> target, PostedMessage message);
  // The oldest queued item; nothing (and the wake-up cleared) when empty.
  std::optional<Item> TakeOne();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<Item> items_;
};

// A copyable handle that posts to one window from any thread.
class Poster {
 public:
  Poster() = default;
  Poster(std::weak_ptr<WindowToken> target, std::weak_ptr<PostQueue> queue)
      : target_(std::move(target)), queue_(std::move(queue)) {}

  // Queues `id` with a heap copy of `value`. False (and the value freed)
  // when the window or its loop is already gone; a message that is queued
  // while the window goes is dropped on the UI thread instead.
  template <typename T>
  bool Post(uint32_t id, T value) const {
    return PostPayload(id, std::make_unique<TypedPayload<T>>(std::move(value)));
  }
  bool Post(uint32_t id) const { return PostPayload(id, nullptr); }
  // Closes the window with `result` / hides it, on its own thread.
  bool PostClose(int result) const { return Post(kPostedClose, result); }
  bool PostHide() const { return Post(kPostedHide); }
  bool PostPayload(uint32_t id, std::unique_ptr<Payload> payload) const;

 private:
  std::weak_ptr<WindowToken> target_;
  std::weak_ptr<PostQueue> queue_;
};

}  // namespace ui
