#include "support/holding_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testing_support {

HoldingListener::HoldingListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in the zeroed address lets the kernel pick, and getsockname reads back the chosen one;
  // on any failure port_ stays 0 and no thread starts.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listen_fd_, 16) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for stop_ to be noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // held_ is touched only by this thread until the destructor joins it, so it needs no lock.
      held_.push_back(fd);
      ++accepted_;
    }
  });
}

HoldingListener::~HoldingListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HoldingListener::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> InheritableTcpSockets(int* total) {
  *total = 0;
  // Inodes of TCP sockets, from the kernel's tables (10th column).
  std::set<std::string> tcp;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // Reads up to ten whitespace-separated fields, leaving field holding the tenth, the socket
      // inode.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      tcp.insert("socket:[" + field + "]");
    }
  }
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !tcp.count(target)) continue;
    ++*total;
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    // Counted in *total either way; only descriptors without FD_CLOEXEC are returned.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(target);
  }
  return found;
}

}  // namespace testing_support
