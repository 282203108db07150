/*
 * Resolves IPv4 host names within a time limit and drives a non-blocking TCP socket through
 * connect, send and receive-to-end, each bounded by an absolute steady-clock deadline. Every
 * blocking step goes through Wait, which polls until the nearer of a per-call limit and the
 * deadline and retries after signal interruptions. ResolveIpv4 shares a Lookup record between the
 * caller and a detached resolver thread, so a caller that times out can return while the thread
 * finishes on its own.
 */
#include "platform/thread.h"
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int kSocketBuffer = 65536;

// done and address are only touched under mutex. The caller's wait predicate tests done, which
// also covers spurious wakeups.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<uint32_t> address;
};

std::optional<uint32_t> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<uint32_t> address;
  for (addrinfo* a = found; a && !address; a = a->ai_next) {
    // Only the first IPv4 result is kept. s_addr stays in network byte order, which is how Connect
    // uses it.
    if (a->ai_family == AF_INET) address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace

std::optional<uint32_t> ResolveIpv4(const std::string& host, std::chrono::milliseconds timeout) {
  if (host.empty()) return std::nullopt;
  in_addr numeric{};
  // A numeric dotted address is parsed directly, with no thread and no lookup.
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric.s_addr;
  // getaddrinfo cannot be bounded; the lookup runs on its own thread, which
  // keeps the shared result alive when the caller has stopped waiting.
  auto lookup = std::make_shared<Lookup>();
  try {
    // The lambda holds its own copies of the shared_ptr and the host, so the record outlives
    // ResolveIpv4 returning on timeout.
    platform::Thread([lookup, host] {
      std::optional<uint32_t> address = GetAddrInfo(host);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->address = address;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // On timeout the resolver thread keeps running and its later result is discarded.
  if (!lookup->done_cv.wait_for(lock, timeout, [&] { return lookup->done; })) return std::nullopt;
  return lookup->address;
}

TcpSocket::~TcpSocket() { Close(); }

void TcpSocket::Close() {
  // Resetting to -1 makes Close repeatable, so the destructor after an explicit Close does nothing
  // more.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpSocket::Wait(short events, std::chrono::milliseconds limit, SteadyTime deadline) {
  // The end time is fixed before the loop, so interrupted polls do not extend the wait. A deadline
  // already passed gives a zero timeout, a single non-blocking check.
  auto until = std::min(std::chrono::steady_clock::now() + limit, deadline);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, events, 0};
    // The cap keeps the millisecond count within poll's int argument.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    // Readiness also covers error and hang-up events; the caller's next step (SO_ERROR, send,
    // recv) reveals them.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool TcpSocket::Connect(uint32_t address, uint16_t port, SteadyTime deadline) {
  // Any earlier connection is closed first, so one object can be reused.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return false;
  int size = kSocketBuffer;
  // Buffer sizes are set before connect so they apply from the start of the connection; failures
  // here are ignored.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return true;
  // EINTR is handled like EINPROGRESS, because the connection attempt continues in the background.
  if (errno != EINPROGRESS && errno != EINTR) {
    Close();
    return false;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  // The one-hour limit leaves `deadline` as the effective bound. SO_ERROR then tells whether the
  // completed connect succeeded.
  if (!Wait(POLLOUT, std::chrono::hours(1), deadline) ||
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    Close();
    return false;
  }
  return true;
}

bool TcpSocket::SendAll(std::string_view bytes, SteadyTime deadline) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer fail the call with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!Wait(POLLOUT, std::chrono::hours(1), deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool TcpSocket::ShutdownSend() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

TcpSocket::ReceiveResult TcpSocket::ReceiveToEnd(std::string& out, size_t step, std::chrono::milliseconds idle_timeout,
                                                 SteadyTime deadline, size_t max_bytes, int* error) {
  if (fd_ < 0) {
    if (error) *error = EBADF;
    return ReceiveResult::kError;
  }
  // A step of 0 still reads one byte at a time, instead of a zero-length recv whose 0 would look
  // like end of stream.
  std::vector<char> buffer(std::max<size_t>(step, 1));
  for (;;) {
    // idle_timeout bounds each gap between chunks; deadline bounds the whole receive.
    if (!Wait(POLLIN, idle_timeout, deadline)) {
      if (error) *error = ETIMEDOUT;
      return ReceiveResult::kTimedOut;
    }
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // The peer finishing its sending is the normal outcome; error is left untouched here and for
    // kTooLong.
    if (n == 0) return ReceiveResult::kClosed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (error) *error = errno;
      return ReceiveResult::kError;
    }
    // Checked before appending, so this call never adds bytes that would take out past max_bytes.
    // Data received earlier stays in out.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return ReceiveResult::kTooLong;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace platform
