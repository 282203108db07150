#include "platform/ipc_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "support/test_sysroot.h"

namespace ch = platform::ipc_channel;
using testing_support::TestSysroot;

namespace {

size_t SocketFiles(const std::string& name, bool global) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(ch::ChannelFolder(name, global), ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// A child process that listens on `name` and then waits to be killed.
pid_t ListeningChild(const std::string& name) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto receiver = ch::Receiver::Listen(name, false);
    char c = receiver ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, '1');
  return pid;
}

}  // namespace

TEST(IpcChannel, SendWithoutReceiverFailsAtOnce) {
  TestSysroot root;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch::Send("Nobody", false, "x", 0));
  EXPECT_FALSE(ch::Send("Nobody", true, "x", 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(IpcChannel, MessagesArriveWholeAndInOrder) {
  TestSysroot root;
  auto receiver = ch::Receiver::Listen("AppStore", false);
  ASSERT_TRUE(receiver);
  std::string big(300 * 1024, 'b');
  big.back() = '\0';
  ASSERT_TRUE(ch::Send("AppStore", false, "first", 0));
  ASSERT_TRUE(ch::Send("AppStore", false, big, 0));
  ASSERT_TRUE(ch::Send("AppStore", false, std::string("with\0nul", 8), 0));
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "first");
  EXPECT_EQ(m.peer_pid, ::getpid());
  EXPECT_EQ(m.peer_uid, ::geteuid());
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, big);
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, std::string("with\0nul", 8));
  EXPECT_FALSE(receiver->Receive(0, &m));
}

TEST(IpcChannel, NamespacesAreSeparate) {
  TestSysroot root;
  auto local = ch::Receiver::Listen("ZwyzService", false);
  ASSERT_TRUE(local);
  EXPECT_FALSE(ch::Send("ZwyzService", true, "g", 0));
  EXPECT_TRUE(ch::Send("ZwyzService", false, "l", 0));
  EXPECT_NE(ch::ChannelFolder("ZwyzService", true), ch::ChannelFolder("ZwyzService", false));
  EXPECT_EQ(ch::ChannelFolder("x", false).filename(), "9dd4e461268c8034f5c8564e155c67a6");  // md5("x")
}

TEST(IpcChannel, EveryReceiverGetsTheMessage) {
  TestSysroot root;
  auto a = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  auto b = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ch::Send("ZwyzPcbccSdk", false, "both", 0));
  ch::Message m;
  ASSERT_TRUE(a->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "both");
  ASSERT_TRUE(b->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "both");
  b.reset();
  EXPECT_EQ(SocketFiles("ZwyzPcbccSdk", false), 1u);
  a.reset();  // the last one takes the channel's folder with it
  EXPECT_FALSE(std::filesystem::exists(ch::ChannelFolder("ZwyzPcbccSdk", false)));
  EXPECT_FALSE(ch::Send("ZwyzPcbccSdk", false, "none", 0));
  auto again = ch::Receiver::Listen("ZwyzPcbccSdk", false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(ch::Send("ZwyzPcbccSdk", false, "again", 0));
}

TEST(IpcChannel, ReceiversComingAndGoingAtOnce) {
  TestSysroot root;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> last_error{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!ch::Receiver::Listen("Churn", false)) {
          last_error = errno;
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << "last error: " << std::strerror(last_error.load());
  EXPECT_FALSE(std::filesystem::exists(ch::ChannelFolder("Churn", false)));
}

TEST(IpcChannel, KilledReceiverLeavesNothingThatBreaksTheNext) {
  TestSysroot root;
  pid_t child = ListeningChild("ZwyzInstaller");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(SocketFiles("ZwyzInstaller", false), 1u);  // its socket file stays behind
  // A send finds nobody listening, fails at once and removes the dead socket.
  EXPECT_FALSE(ch::Send("ZwyzInstaller", false, "x", 0));
  EXPECT_EQ(SocketFiles("ZwyzInstaller", false), 0u);

  pid_t second = ListeningChild("ZwyzInstaller");
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  auto next = ch::Receiver::Listen("ZwyzInstaller", false);
  ASSERT_TRUE(next);
  EXPECT_TRUE(ch::Send("ZwyzInstaller", false, "after", 0));
  ch::Message m;
  ASSERT_TRUE(next->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "after");
  EXPECT_EQ(SocketFiles("ZwyzInstaller", false), 1u);
}

TEST(IpcChannel, LongSysrootPathStillWorks) {
  TestSysroot root;
  std::filesystem::path deep = root.path() / std::string(60, 'd') / std::string(60, 'e');
  ::setenv("VELMARS_SYSROOT", deep.c_str(), 1);
  ASSERT_GT((ch::ChannelFolder("AppStore", false) / "123-0").string().size(), 108u);
  auto receiver = ch::Receiver::Listen("AppStore", false);
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(ch::Send("AppStore", false, "deep", 0));
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "deep");
}

TEST(IpcChannel, BurstAtTimeoutZeroLosesNothing) {
  TestSysroot root;
  auto receiver = ch::Receiver::Listen("ZwyzAppstore", false);
  ASSERT_TRUE(receiver);
  std::string payload(300, 'p');
  int sent = 0;
  for (int i = 0; i < 1000; ++i) sent += ch::Send("ZwyzAppstore", false, payload, 0) ? 1 : 0;
  EXPECT_EQ(sent, 1000);
  int got = 0;
  ch::Message m;
  while (receiver->Receive(200, &m)) ++got;
  EXPECT_EQ(got, 1000);
}

// A message longer than the receiver takes is discarded unread; the next
// one still arrives.
TEST(IpcChannel, MessageOverTheLimitIsRefusedUnread) {
  TestSysroot root;
  ch::ReceiverLimits limits;
  limits.max_message_bytes = 1000;
  auto receiver = ch::Receiver::Listen("ZwyzMonitor", false, limits);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(ch::Send("ZwyzMonitor", false, std::string(200 * 1024, 'x'), 0));
  ASSERT_TRUE(ch::Send("ZwyzMonitor", false, std::string(1000, 'y'), 0));
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, std::string(1000, 'y'));
  EXPECT_EQ(receiver->refused(), 1u);
  EXPECT_EQ(receiver->last_refused_bytes(), 200u * 1024);
  EXPECT_FALSE(receiver->Receive(0, &m));
}

namespace {

// Resident size of this process in bytes.
uint64_t OwnResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

// Senders beyond what the receiver holds wait in the kernel's queue: taking
// one message of a 60 MB burst reads no more than the limit.
TEST(IpcChannel, ABurstIsReadNoFurtherThanTheLimit) {
  TestSysroot root;
  ch::ReceiverLimits limits;
  limits.max_waiting = 8;
  limits.max_waiting_bytes = 1024 * 1024;
  auto receiver = ch::Receiver::Listen("ZwyzBurst", false, limits);
  ASSERT_TRUE(receiver);
  const std::string payload(200 * 1024, 'b');
  int sent = 0;
  for (int i = 0; i < 300; ++i) sent += ch::Send("ZwyzBurst", false, payload, 0) ? 1 : 0;
  EXPECT_EQ(sent, 300);
  const uint64_t before = OwnResidentBytes();
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_LT(OwnResidentBytes(), before + 8 * 1024 * 1024);
  int got = 1;
  while (receiver->Receive(200, &m)) {
    EXPECT_EQ(m.bytes.size(), payload.size());
    ++got;
  }
  EXPECT_EQ(got, 300);
}

TEST(IpcChannel, InterruptEndsAWait) {
  TestSysroot root;
  auto receiver = ch::Receiver::Listen("ZwyzLauncher", false);
  ASSERT_TRUE(receiver);
  receiver->Interrupt();
  auto start = std::chrono::steady_clock::now();
  ch::Message m;
  EXPECT_FALSE(receiver->Receive(5000, &m));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(IpcChannel, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestSysroot root;
  ::chmod(root.path().c_str(), 0755);
  auto receiver = ch::Receiver::Listen("ZwyzNetbar", false);
  ASSERT_TRUE(receiver);
  // File modes alone already keep other users out; open the socket up so
  // that the receiver's own check is what refuses the peer.
  for (const auto& entry : std::filesystem::directory_iterator(ch::ChannelFolder("ZwyzNetbar", false))) {
    ::chmod(entry.path().c_str(), 0777);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(ch::Send("ZwyzNetbar", false, "intruder", 0) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user must reach the socket for this test to mean anything";
  ch::Message m;
  EXPECT_FALSE(receiver->Receive(300, &m));
  EXPECT_TRUE(ch::Send("ZwyzNetbar", false, "friend", 0));
  ASSERT_TRUE(receiver->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "friend");
}

namespace {

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;

// A child that listens on `name` as `uid` (0: stays root) and exits 0 when
// a message arrives within `wait_ms`, 1 when none does.
pid_t ListenerAs(uid_t uid, const std::string& name, int wait_ms) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::umask(0);  // a socket anyone may connect to, as an intruder would make it
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    auto receiver = ch::Receiver::Listen(name, false);
    if (!receiver) ::_exit(4);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(5);
    ch::Message m;
    ::_exit(receiver->Receive(wait_ms, &m) ? 0 : 1);
  }
  ::close(ready[1]);
  char one = 0;
  EXPECT_EQ(::read(ready[0], &one, 1), 1) << "the listener did not start";
  ::close(ready[0]);
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Channel folders are open to every user, so a sender checks who made the
// listening socket before it hands over a message.
TEST(IpcChannel, SenderSkipsListenersOfForeignUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct Case {
    const char* what;
    uid_t listener;
    uid_t sender;          // 0: root
    const char* sudo_uid;  // nullptr: not under sudo
    bool delivered;
  } cases[] = {
      {"root listener", 0, 0, "65534", true},
      {"own user", kUserA, kUserA, nullptr, true},
      {"user root acts for under sudo", kUserA, 0, "65534", true},
      {"foreign user, root under sudo", kUserB, 0, "65534", false},
      {"foreign user, root without sudo", kUserA, 0, nullptr, false},
      {"foreign user, unprivileged sender", kUserB, kUserA, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSysroot root;
    ::chmod(root.path().c_str(), 0755);
    // Makes the shared channel folders (sticky, open to all) as root.
    ASSERT_TRUE(ch::Receiver::Listen("ZwyzSetup", false));
    if (c.sudo_uid) {
      ::setenv("SUDO_UID", c.sudo_uid, 1);
    } else {
      ::unsetenv("SUDO_UID");
    }
    pid_t listener = ListenerAs(c.listener, "ZwyzMarket", c.delivered ? 5000 : 500);
    bool sent = false;
    if (c.sender == 0) {
      sent = ch::Send("ZwyzMarket", false, "hello", 1000);
    } else {
      pid_t sender = ::fork();
      if (sender == 0) {
        if (::setgid(c.sender) != 0 || ::setuid(c.sender) != 0) ::_exit(3);
        ::_exit(ch::Send("ZwyzMarket", false, "hello", 1000) ? 0 : 1);
      }
      sent = ExitStatus(sender) == 0;
    }
    EXPECT_EQ(sent, c.delivered);
    EXPECT_EQ(ExitStatus(listener), c.delivered ? 0 : 1);
    ::unsetenv("SUDO_UID");
  }
}

namespace {

struct stat Lstat(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

}  // namespace

// Channel folders that another user made first (a folder of theirs, one open
// to all without the sticky bit, a link to elsewhere) are not trusted: a
// receiver makes them anew, a sender refuses them and never removes a file
// through them.
TEST(IpcChannel, FoldersAnotherUserMadeFirstAreMadeAnewOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& channel, const std::filesystem::path& elsewhere)> plant;
  } cases[] = {
      {"channel folder of another user",
       [](const std::filesystem::path& channel, const std::filesystem::path&) {
         std::filesystem::create_directories(channel);
         ::chown(channel.c_str(), 65534, 65534);
         ::chmod(channel.c_str(), 01777);
       }},
      {"channel folder open to all, not sticky",
       [](const std::filesystem::path& channel, const std::filesystem::path&) {
         std::filesystem::create_directories(channel);
         ::chmod(channel.c_str(), 0777);
       }},
      {"channel folder is a link",
       [](const std::filesystem::path& channel, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(channel.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, channel);
       }},
      {"namespace folder is a link of another user",
       [](const std::filesystem::path& channel, const std::filesystem::path& elsewhere) {
         std::filesystem::create_directories(channel.parent_path().parent_path());
         std::filesystem::create_directories(elsewhere / channel.filename());
         std::filesystem::create_directory_symlink(elsewhere, channel.parent_path());
         ::lchown(channel.parent_path().c_str(), 65534, 65534);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSysroot root;
    const std::filesystem::path channel = ch::ChannelFolder("ZwyzStore", false);
    const std::filesystem::path elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere / channel.filename());
    c.plant(channel, elsewhere);
    // Files a sender would connect to and, finding no listener, remove.
    std::ofstream(elsewhere / "victim") << "keep";
    std::ofstream(elsewhere / channel.filename() / "victim") << "keep";
    std::ofstream(channel / "victim") << "keep";
    EXPECT_FALSE(ch::Send("ZwyzStore", false, "x", 0));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "victim"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / channel.filename() / "victim"));
    EXPECT_TRUE(std::filesystem::exists(channel / "victim"));

    auto receiver = ch::Receiver::Listen("ZwyzStore", false);
    ASSERT_TRUE(receiver);
    for (const auto& level : {channel.parent_path(), channel}) {
      struct stat st = Lstat(level);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
      EXPECT_EQ(st.st_uid, 0u) << level;
      EXPECT_EQ(st.st_mode & 07777, 01777u) << level;
    }
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "victim"));
    EXPECT_TRUE(ch::Send("ZwyzStore", false, "hello", 1000));
    ch::Message m;
    ASSERT_TRUE(receiver->Receive(1000, &m));
    EXPECT_EQ(m.bytes, "hello");
  }
}

// A link planted in a shared channel folder, leading to another channel's
// socket, is refused: the message goes to the channel's own receivers only,
// and a channel with nothing but the link has no receiver.
TEST(IpcChannel, PlantedLinkInTheChannelFolderIsRefused) {
  TestSysroot root;
  auto victim = ch::Receiver::Listen("ZwyzMarket", false);
  ASSERT_TRUE(victim);
  std::filesystem::path victim_socket;
  for (const auto& entry : std::filesystem::directory_iterator(ch::ChannelFolder("ZwyzMarket", false))) {
    victim_socket = entry.path();
  }
  ASSERT_FALSE(victim_socket.empty());

  auto store = ch::Receiver::Listen("ZwyzStore", false);
  ASSERT_TRUE(store);
  const std::filesystem::path store_folder = ch::ChannelFolder("ZwyzStore", false);
  std::filesystem::create_symlink(victim_socket, store_folder / "1-0");
  ASSERT_TRUE(std::filesystem::is_symlink(store_folder / "1-0"));

  EXPECT_TRUE(ch::Send("ZwyzStore", false, "for the store", 1000));
  ch::Message m;
  ASSERT_TRUE(store->Receive(1000, &m));
  EXPECT_EQ(m.bytes, "for the store");
  EXPECT_FALSE(victim->Receive(300, &m)) << m.bytes;

  store.reset();  // the folder stays: the link is still in it
  ASSERT_TRUE(std::filesystem::is_directory(store_folder));
  EXPECT_FALSE(ch::Send("ZwyzStore", false, "nobody", 1000));
  EXPECT_FALSE(victim->Receive(300, &m)) << m.bytes;
  EXPECT_TRUE(std::filesystem::is_symlink(store_folder / "1-0"));
}

namespace {

// Peers that connect to every receiver of a channel and never write.
class SilentPeers {
 public:
  SilentPeers(const std::string& name, bool global, size_t count) {
    const std::filesystem::path folder = ch::ChannelFolder(name, global);
    dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string()[0] != '.') sockets.push_back(entry.path().filename().string());
    }
    for (size_t i = 0; i < count; ++i) {
      for (const std::string& socket : sockets) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Through the folder's descriptor: the sysroot's path may be long.
        const std::string path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + socket;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
          fds_.push_back(fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
  }
  ~SilentPeers() {
    for (int fd : fds_) ::close(fd);
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  size_t connected() const { return fds_.size(); }
  // Connections the receiver has closed.
  size_t ClosedByReceiver() const {
    size_t closed = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN))) ++closed;
    }
    return closed;
  }

 private:
  int dir_fd_ = -1;
  std::vector<int> fds_;
};

// Receives (nothing arrives) until `done`, at most 20 s.
bool ReceiveUntil(ch::Receiver& receiver, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ch::Message m;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    receiver.Receive(50, &m);
  }
  return true;
}

}  // namespace

TEST(IpcChannel, SilentConnectionsAreClosedAfterTheTimeOut) {
  TestSysroot root;
  ch::ReceiverLimits limits;
  limits.idle_timeout_ms = 300;
  auto receiver = ch::Receiver::Listen("ZwyzSilent", false, limits);
  ASSERT_TRUE(receiver);
  SilentPeers peers("ZwyzSilent", false, 10);
  ASSERT_EQ(peers.connected(), 10u);
  EXPECT_TRUE(ReceiveUntil(*receiver, [&] { return receiver->idle_closed() == 10; })) << receiver->idle_closed();
  EXPECT_EQ(ch::HeldConnections(), 0u);
  EXPECT_EQ(peers.ClosedByReceiver(), 10u);
  ASSERT_TRUE(ch::Send("ZwyzSilent", false, "still here", 0));
  ch::Message m;
  ASSERT_TRUE(receiver->Receive(5000, &m));
  EXPECT_EQ(m.bytes, "still here");
}

// However many peers stay silent, the process holds no more of them than
// its budget, which is well below its limit of open files; senders are
// still read.
TEST(IpcChannel, SilentConnectionsStayWithinTheProcessBudget) {
  TestSysroot root;
  const size_t budget = ch::HeldConnectionBudget();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_LE(budget, 256u);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(budget * 8, std::max<rlim_t>(limit.rlim_cur, 32));
  }
  ch::ReceiverLimits limits;
  limits.idle_timeout_ms = 3600 * 1000;
  auto first = ch::Receiver::Listen("ZwyzHeld", false, limits);
  auto second = ch::Receiver::Listen("ZwyzHeldToo", false, limits);
  ASSERT_TRUE(first && second);
  SilentPeers many("ZwyzHeld", false, budget + 40);
  ASSERT_EQ(many.connected(), budget + 40);
  // The oldest make room for the newest.
  EXPECT_TRUE(ReceiveUntil(*first, [&] { return first->idle_closed() == 40; })) << first->idle_closed();
  EXPECT_EQ(ch::HeldConnections(), budget);
  // Another receiver of the process shares the budget.
  SilentPeers more("ZwyzHeldToo", false, 10);
  EXPECT_TRUE(ReceiveUntil(*second, [&] { return second->idle_closed() == 10; })) << second->idle_closed();
  EXPECT_EQ(ch::HeldConnections(), budget);
  ASSERT_TRUE(ch::Send("ZwyzHeld", false, "a sender", 0));
  ch::Message m;
  ASSERT_TRUE(first->Receive(5000, &m));
  EXPECT_EQ(m.bytes, "a sender");
  first.reset();
  EXPECT_EQ(ch::HeldConnections(), 0u);
}

namespace {

// CPU time of the calling thread in milliseconds.
int64_t ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// A process without a descriptor left cannot take a connection, and the
// waiting connection keeps the socket readable: the receiver then waits
// instead of trying again at once, and reads the message once descriptors
// are free.
TEST(IpcChannel, NoDescriptorLeftMakesTheReceiverWaitNotSpin) {
  TestSysroot root;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    auto receiver = ch::Receiver::Listen("ZwyzFull", false);
    if (!receiver) ::_exit(11);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(12);
    const auto started = std::chrono::steady_clock::now();
    const int64_t cpu_before = ThreadCpuMs();
    ch::Message m;
    if (receiver->Receive(1500, &m)) ::_exit(13);
    const int64_t cpu = ThreadCpuMs() - cpu_before;
    const int64_t wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Spinning would take about all of the wait; a wait takes next to nothing.
    if (cpu * 4 > wall + 40) ::_exit(14);
    if (receiver->accept_failures() == 0 || receiver->accept_failures() > static_cast<uint64_t>(wall / 20 + 1)) {
      ::_exit(15);
    }
    for (int fd : fillers) ::close(fd);
    if (!receiver->Receive(20000, &m) || m.bytes != "hello") ::_exit(16);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Waits in the queue of connections: the receiver has no descriptor for it.
  EXPECT_TRUE(ch::Send("ZwyzFull", false, "hello", 0));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 listen, 12 pipe, 13 a message without a descriptor, "
                                       "14 spinning, 15 accept tries, 16 the message never came";
}
