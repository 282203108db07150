#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

// The kernel's ephemeral range; Linux's default when it cannot be read.
std::pair<int, int> EphemeralRange() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int a = 0, b = 0;
  if (in >> a >> b && a > 0 && b >= a) {
    low = a;
    high = b;
  }
  return {low, high};
}

// The half-open range ports are taken from.
std::pair<int, int> TestPortRange() {
  auto [low, high] = EphemeralRange();
  constexpr int kFloor = 10000;  // below it lie the well-known services
  if (low - kFloor >= 4096) return {kFloor, low};
  return {high + 1, 65536};
}

// An abstract socket named after the port: bound by one process at a
// time, released by the kernel when that process ends, whatever way.
int Reserve(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "velmars-test-port-" + std::to_string(port);
  std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "%s", name.c_str());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a server could listen on the port now (one in TIME_WAIT counts as
// free: the servers set SO_REUSEADDR).
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  static std::mutex mutex;
  static std::vector<int> reservations;  // held until the process ends
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  const auto [first, end] = TestPortRange();
  const int span = end - first;
  const int start = std::uniform_int_distribution<int>(0, span - 1)(random);
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    const int guard = Reserve(port);
    if (guard < 0) continue;
    if (!Bindable(port)) {
      ::close(guard);
      continue;
    }
    reservations.push_back(guard);
    return port;
  }
  throw std::runtime_error("no free test port left");
}

}  // namespace testing_support
