// A TCP listener on 127.0.0.1 that accepts connections and keeps them open
// without a word, so a test can look at a transfer while it waits; and the
// TCP connections of this process that a program started now would inherit.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HoldingListener {
 public:
  HoldingListener();
  ~HoldingListener();  // closes every held connection
  HoldingListener(const HoldingListener&) = delete;
  HoldingListener& operator=(const HoldingListener&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// This process's TCP sockets ("socket:[inode]") without close-on-exec; the
// count of all its TCP sockets in *total.
std::vector<std::string> InheritableTcpSockets(int* total);

}  // namespace testing_support
