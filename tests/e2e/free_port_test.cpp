// The ports of the test servers: tests run many at once, and a server that
// is still starting must not find its port taken by another test's server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "support/free_port.h"

namespace {

constexpr int kEach = 300;

std::set<int> ReadPorts(int fd) {
  std::set<int> ports;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ports.insert(std::stoi(text.substr(start, end - start)));
  }
  return ports;
}

TEST(FreePortTest, TwoProcessesNeverShareAPortAndNoneIsEphemeral) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    for (int i = 0; i < kEach; ++i) out += std::to_string(testing_support::FreePort()) + "\n";
    ssize_t ignored = ::write(pipe_fds[1], out.data(), out.size());
    (void)ignored;
    ::close(pipe_fds[1]);
    ::pause();  // its ports stay reserved until the parent has taken its own
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::set<int> theirs = ReadPorts(pipe_fds[0]);
  ::close(pipe_fds[0]);
  std::set<int> ours;
  for (int i = 0; i < kEach; ++i) ours.insert(testing_support::FreePort());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(theirs.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(ours.size(), static_cast<size_t>(kEach));
  for (int port : ours) EXPECT_EQ(theirs.count(port), 0u) << port;

  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  for (const std::set<int>* ports : {&ours, &theirs}) {
    for (int port : *ports) {
      EXPECT_TRUE(port < low || port > high) << port << " lies in the ephemeral range " << low << "-" << high;
      EXPECT_GT(port, 1023);
      EXPECT_LT(port, 65536);
    }
  }
}

}  // namespace
