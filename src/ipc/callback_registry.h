// An id -> callback map where the first registration of an id wins; shared
// by the message handler and the query responder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace ipc {

template <typename Callback>
class CallbackRegistry {
 public:
  // Stores the callback and returns true when the id had none; otherwise
  // returns false and keeps the first one.
  bool Register(std::pair<int32_t, Callback> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_.emplace(entry.first, std::move(entry.second)).second;
  }

  // A copy of the id's callback, or nullopt.
  std::optional<Callback> Find(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, Callback> callbacks_;
};

}  // namespace ipc
