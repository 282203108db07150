/*
 * Posters push under the mutex and bump an eventfd counter so the loop's poll wakes; the UI thread
 * then drains items one at a time.
 */
#include "platform/ui/posted_message.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace ui {

PostQueue::PostQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PostQueue::~PostQueue() {
  if (fd_ >= 0) ::close(fd_);
}

void PostQueue::Push(std::weak_ptr<WindowToken> target, PostedMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(std::move(target), std::move(message));
  }
  // Each push adds one to the counter; a failed write is ignored, but the item stays queued.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

std::optional<PostQueue::Item> PostQueue::TakeOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) {
    uint64_t count = 0;
    // The counter is cleared only once the queue is found empty, so the loop must keep calling
    // TakeOne until it returns nothing.
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    return std::nullopt;
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool Poster::PostPayload(uint32_t id, std::unique_ptr<Payload> payload) const {
  std::shared_ptr<PostQueue> queue = queue_.lock();
  if (!queue || target_.expired()) return false;
  queue->Push(target_, PostedMessage{id, std::move(payload)});
  return true;
}

}  // namespace ui
