#include "platform/ipc_channel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/invoking_user.h"
#include "platform/named_object.h"
#include "platform/sysroot.h"

namespace platform::ipc_channel {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds of the held connections' budget, and its share of the soft limit
// of open files.
constexpr size_t kMinHeldConnections = 4;
constexpr size_t kMaxHeldConnections = 256;
constexpr size_t kHeldShareOfLimit = 8;
// Waits after an accept that found no descriptor.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{20};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};
// Connections taken in one go before Receive looks at its time and its
// wake-up again, however fast senders keep coming.
constexpr size_t kMaxAcceptsAtOnce = 1024;
// How many of a peer's earlier connections still waiting for their message
// are looked at when it connects again: a sender that sends one message
// after another has at most one.
constexpr size_t kEarlierLooked = 4;

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Socket address of `file` in the folder open as `dir_fd`; the folder's
// descriptor stands in for its path when the whole path would not fit, or
// always with `through_fd`.
bool MakeAddress(const std::filesystem::path& folder, int dir_fd, const std::string& file, sockaddr_un* address,
                 socklen_t* length, bool through_fd = false) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string path = (folder / file).string();
  if (through_fd || path.size() >= sizeof(address->sun_path)) {
    // No file: the descriptor's own object.
    path = file.empty() ? fmt::format("/proc/self/fd/{}", dir_fd) : fmt::format("/proc/self/fd/{}/{}", dir_fd, file);
  }
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool PeerAllowed(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Channel folders are writable by every user, so anyone may put a socket
// there; a message goes only to a listener run by root, by our own user or,
// when we are root under sudo, by the user we act for.
bool ListenerAllowed(uid_t uid) {
  if (PeerAllowed(uid)) return true;
  if (::geteuid() != 0) return false;
  std::optional<uid_t> sudo_user = SudoUid();
  return sudo_user && *sudo_user == uid;
}

// The channel folders, <sysroot>/objects/ipc/<space>/<md5>: the namespace
// and channel folders are shared by every user of the machine (sticky, so one
// user cannot remove another's sockets); "objects" and "ipc" are not. A
// channel folder may also be one of the user root acts for. Made (and a
// foreign level replaced) when `create`.
int OpenChannelFolder(std::string_view name, bool global, bool create) {
  const std::string hash = Md5Hex(name);
  const std::optional<uid_t> acted_for = ::geteuid() == 0 ? SudoUid() : std::nullopt;
  return named_object::OpenFolder(
      {{"objects"}, {"ipc"}, {global ? "global" : "local", true}, {hash.c_str(), true, acted_for}}, create);
}

// Connects to one receiver socket and writes the message. Removes the socket
// file when nobody listens on it any more.
bool SendOne(const std::filesystem::path& folder, int dir_fd, const std::string& file, std::string_view bytes,
             Clock::time_point deadline) {
  // Only a socket itself: a link planted in the shared folder would lead the
  // message elsewhere. It is reached through the descriptor of the entry that
  // was checked, so nothing put in its place meanwhile is reached instead.
  const int entry = ::openat(dir_fd, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) return false;
  struct stat entry_st {};
  sockaddr_un address;
  socklen_t length = 0;
  if (::fstat(entry, &entry_st) != 0 || !S_ISSOCK(entry_st.st_mode) ||
      !MakeAddress(folder, entry, "", &address, &length, true)) {
    ::close(entry);
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(entry);
    return false;
  }
  if (bytes.size() > 64 * 1024) {
    int size = static_cast<int>(bytes.size() + 64 * 1024);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  bool connected = false;
  while (true) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      connected = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) {
      // A socket file without a listener: its receiver died.
      struct stat st {};
      if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlinkat(dir_fd, file.c_str(), 0);
      }
      break;
    }
    // EAGAIN: the receiver's queue of connections is full.
    if (errno != EAGAIN || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (connected) {
    // The kernel's record of who made the listening socket.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || !ListenerAllowed(credentials.uid)) {
      connected = false;
    }
  }
  bool sent = false;
  while (connected) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size())) {
      sent = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, RemainingMs(deadline));
      continue;
    }
    break;
  }
  ::close(fd);
  ::close(entry);
  return sent;
}

std::atomic<unsigned> g_socket_counter{0};
std::atomic<size_t> g_held_connections{0};

// No descriptor (or no memory for one) to take a connection with.
bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

size_t HeldConnectionBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxHeldConnections;
  const size_t share = static_cast<size_t>(limit.rlim_cur / kHeldShareOfLimit);
  return std::clamp(share, kMinHeldConnections, kMaxHeldConnections);
}

size_t HeldConnections() { return g_held_connections.load(); }

std::filesystem::path ChannelFolder(std::string_view name, bool global) {
  return SysrootPath() / "objects" / "ipc" / (global ? "global" : "local") / Md5Hex(name);
}

std::unique_ptr<Receiver> Receiver::Listen(std::string_view name, bool global, const ReceiverLimits& limits) {
  std::unique_ptr<Receiver> receiver(new Receiver());
  receiver->limits_ = limits;
  receiver->name_ = std::string(name);
  receiver->global_ = global;
  receiver->folder_ = ChannelFolder(name, global);
  receiver->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (receiver->wake_fd_ < 0) return nullptr;
  // The last receiver of a channel removes the empty folder; one that is
  // being set up at that moment loses its folder and tries again. Each loss
  // means another receiver of the channel came and went, so under churn the
  // tries run out only after a great many of them.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (receiver->BindInFolder()) return receiver;
    if (errno != ENOENT) break;
    if (attempt >= 3) std::this_thread::yield();
  }
  return nullptr;
}

bool Receiver::BindInFolder() {
  int dir_fd = OpenChannelFolder(name_, global_, true);
  if (dir_fd < 0) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(dir_fd);
    return false;
  }
  unsigned n = g_socket_counter.fetch_add(1);
  std::string final_name = fmt::format("{}-{}", ::getpid(), n);
  // Bound under a hidden name and renamed once listening, so that a sender
  // never takes a socket that is not listening yet for a dead one.
  std::string temp_name = "." + final_name;
  sockaddr_un address;
  socklen_t length = 0;
  // Bound through the descriptor, so that the socket lands in the very
  // folder that the rename below works on, even if the path is replaced.
  bool ok = MakeAddress(folder_, dir_fd, temp_name, &address, &length, true);
  if (ok) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);  // left by a dead process of the same pid
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (ok) {
      ok = ::listen(fd, SOMAXCONN) == 0 && ::renameat(dir_fd, temp_name.c_str(), dir_fd, final_name.c_str()) == 0;
      if (!ok) {
        int err = errno;
        ::unlinkat(dir_fd, temp_name.c_str(), 0);
        errno = err;
      }
    }
  }
  if (!ok) {
    int err = errno;
    ::close(fd);
    ::close(dir_fd);
    errno = err;
    return false;
  }
  dir_fd_ = dir_fd;
  listen_fd_ = fd;
  socket_name_ = final_name;
  return true;
}

Receiver::~Receiver() {
  for (const Connection& c : connections_) ::close(c.fd);
  g_held_connections.fetch_sub(connections_.size());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (dir_fd_ >= 0) {
    if (!socket_name_.empty()) ::unlinkat(dir_fd_, socket_name_.c_str(), 0);
    ::close(dir_fd_);
    ::rmdir(folder_.c_str());  // only when no other receiver is left
  }
}

bool Receiver::RoomForMore() const {
  return ready_.empty() || (ready_.size() < limits_.max_waiting && ready_bytes_ < limits_.max_waiting_bytes);
}

bool Receiver::TakeMessage(const Connection& connection) {
  while (true) {
    ssize_t size = ::recv(connection.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) return false;
    if (size <= 0) return true;  // closed without a message: done with it
    if (static_cast<size_t>(size) > limits_.max_message_bytes) {
      // Read into one byte: the rest of the record is dropped by the kernel.
      char first = 0;
      ::recv(connection.fd, &first, 1, MSG_DONTWAIT);
      ++refused_;
      last_refused_bytes_ = static_cast<size_t>(size);
      last_refused_pid_ = connection.pid;
      return true;
    }
    Message message;
    message.bytes.resize(static_cast<size_t>(size));
    ssize_t got = ::recv(connection.fd, message.bytes.data(), message.bytes.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got != size) return true;
    message.peer_pid = connection.pid;
    message.peer_uid = connection.uid;
    ready_bytes_ += message.bytes.size();
    ready_.push_back(std::move(message));
    return true;
  }
}

void Receiver::TakeEarlierOfPeer(pid_t pid) {
  std::vector<size_t> earlier;  // newest first
  for (size_t i = connections_.size(); i-- > 0 && earlier.size() < kEarlierLooked;) {
    if (connections_[i].pid == pid) earlier.push_back(i);
  }
  std::vector<size_t> taken;  // newest first, so that erasing keeps indexes
  for (auto it = earlier.rbegin(); it != earlier.rend() && RoomForMore(); ++it) {
    if (TakeMessage(connections_[*it])) taken.insert(taken.begin(), *it);
  }
  for (size_t i : taken) {
    ::close(connections_[i].fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    g_held_connections.fetch_sub(1);
  }
}

void Receiver::Hold(const Connection& connection) {
  // Over the budget the oldest goes first: a sender that writes at once is
  // read at once, so the oldest is the likeliest to stay silent.
  while (g_held_connections.load() >= HeldConnectionBudget() && DropOldest()) {
  }
  if (g_held_connections.load() >= HeldConnectionBudget()) {
    ::close(connection.fd);  // other receivers of the process hold the budget
    ++idle_closed_;
    return;
  }
  connections_.push_back(connection);
  g_held_connections.fetch_add(1);
}

bool Receiver::DropOldest() {
  if (connections_.empty()) return false;
  ::close(connections_.front().fd);
  connections_.erase(connections_.begin());
  g_held_connections.fetch_sub(1);
  ++idle_closed_;
  return true;
}

Clock::time_point Receiver::CloseIdle() {
  const Clock::time_point now = Clock::now();
  const auto limit = std::chrono::milliseconds(limits_.idle_timeout_ms);
  // Held in the order they came, so the overdue ones are at the front.
  while (!connections_.empty() && now - connections_.front().since >= limit) DropOldest();
  return connections_.empty() ? Clock::time_point::max() : connections_.front().since + limit;
}

void Receiver::PauseAccepting() {
  ++accept_failures_;
  accept_backoff_ = accept_backoff_.count() == 0 ? kFirstAcceptBackoff
                                                 : std::min(accept_backoff_ * 2, kLastAcceptBackoff);
  accept_paused_until_ = Clock::now() + accept_backoff_;
}

void Receiver::AcceptPending() {
  if (Clock::now() < accept_paused_until_) return;
  for (size_t taken = 0; taken < kMaxAcceptsAtOnce && RoomForMore(); ++taken) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (!OutOfDescriptors(errno)) return;
      // A silent peer's descriptor is worth less than the next sender's;
      // with none of ours to give back, the queue waits a while, since it
      // stays readable and would be tried again at once.
      if (DropOldest()) continue;
      PauseAccepting();
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || !PeerAllowed(credentials.uid)) {
      ::close(fd);
      continue;
    }
    Connection connection{fd, credentials.pid, credentials.uid, Clock::now()};
    // A sender's earlier connection, accepted before its message was in,
    // holds it by now: taken first, the sender's messages keep their order.
    TakeEarlierOfPeer(connection.pid);
    if (TakeMessage(connection)) {
      ::close(fd);
      continue;
    }
    Hold(connection);
  }
}

void Receiver::Interrupt() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

bool Receiver::Receive(int timeout_ms, Message* message) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (!ready_.empty()) {
      *message = std::move(ready_.front());
      ready_.pop_front();
      ready_bytes_ -= message->bytes.size();
      return true;
    }
    // While senders keep coming, take their connections without polling.
    AcceptPending();
    if (!ready_.empty()) continue;
    const Clock::time_point next_idle = CloseIdle();
    // While accepting waits, the queue of connections is not looked at.
    const bool accepting = Clock::now() >= accept_paused_until_;
    std::vector<pollfd> fds;
    fds.reserve(connections_.size() + 2);
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    const int left = RemainingMs(deadline);
    Clock::time_point wake_at = std::min(next_idle, accepting ? Clock::time_point::max() : accept_paused_until_);
    int wait = left;
    if (wake_at != Clock::time_point::max()) {
      // Rounded up, so that the wait does not end just short of it.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now()).count();
      wait = static_cast<int>(std::min<int64_t>(wait, std::max<int64_t>(until, 0)));
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (fds.back().revents & POLLIN)) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof(count));
      return false;
    }
    if (n > 0) {
      // Connections first: accepting may reorder the list.
      std::vector<Connection> kept;
      kept.reserve(connections_.size());
      for (size_t i = 0; i < connections_.size(); ++i) {
        short events = fds[i + 1].revents;
        if (events != 0 && !RoomForMore()) {
          kept.push_back(connections_[i]);  // read once Receive has taken some
          continue;
        }
        if (events == 0 || !TakeMessage(connections_[i])) {
          if (events & (POLLHUP | POLLERR | POLLNVAL)) {
            ::close(connections_[i].fd);
          } else {
            kept.push_back(connections_[i]);
          }
          continue;
        }
        ::close(connections_[i].fd);
      }
      g_held_connections.fetch_sub(connections_.size() - kept.size());
      connections_.swap(kept);
      if (fds[0].revents & POLLIN) AcceptPending();
      if (ready_.empty() && Clock::now() >= deadline) return false;
      continue;
    }
    if (ready_.empty() && Clock::now() >= deadline) return false;
  }
}

namespace {

// Names of a channel folder's sockets, kept while the folder's change time
// stays the same. A listing is only trusted when it was taken well after the
// folder's last change, since change times are coarse.
class ListingCache {
 public:
  bool Get(const std::string& folder, const struct stat& st, std::vector<std::string>* names) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(folder);
    if (it == entries_.end() || !it->second.trusted || it->second.ino != st.st_ino ||
        it->second.mtime_sec != st.st_mtim.tv_sec || it->second.mtime_nsec != st.st_mtim.tv_nsec) {
      return false;
    }
    *names = it->second.names;
    return true;
  }
  void Put(const std::string& folder, const struct stat& st, const std::vector<std::string>& names) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                     (static_cast<int64_t>(now.tv_nsec) - st.st_mtim.tv_nsec) / 1000000;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();  // answer channels come and go
    entries_[folder] = Entry{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, age_ms > kSettleMs, names};
  }
  void Forget(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(folder);
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr int64_t kSettleMs = 50;
  struct Entry {
    ino_t ino;
    time_t mtime_sec;
    long mtime_nsec;
    bool trusted;
    std::vector<std::string> names;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

ListingCache& Listings() {
  static ListingCache* cache = new ListingCache();
  return *cache;
}

}  // namespace

bool Send(std::string_view name, bool global, std::string_view bytes, int timeout_ms) {
  std::filesystem::path folder = ChannelFolder(name, global);
  int dir_fd = OpenChannelFolder(name, global, false);
  if (dir_fd < 0) return false;
  struct stat st {};
  std::vector<std::string> files;
  if (::fstat(dir_fd, &st) != 0) {
    ::close(dir_fd);
    return false;
  }
  if (!Listings().Get(folder.native(), st, &files)) {
    DIR* dir = ::opendir(fmt::format("/proc/self/fd/{}", dir_fd).c_str());
    if (!dir) {
      ::close(dir_fd);
      return false;
    }
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      files.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    Listings().Put(folder.native(), st, files);
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  bool delivered = false;
  for (const std::string& file : files) {
    if (SendOne(folder, dir_fd, file, bytes, deadline)) delivered = true;
  }
  ::close(dir_fd);
  return delivered;
}

namespace {

std::atomic<pid_t> g_cached_pid{0};

void ForgetPidInChild() { g_cached_pid = 0; }

}  // namespace

// Cached: every packet carries it, and a system call per packet counts.
uint64_t CurrentProcessId() {
  pid_t pid = g_cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetPidInChild); });
    pid = ::getpid();
    g_cached_pid.store(pid, std::memory_order_relaxed);
  }
  return static_cast<uint64_t>(pid);
}


}  // namespace platform::ipc_channel
