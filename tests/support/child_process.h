// A background program started for a test (servers, tools): argv without a
// shell, killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts argv; stdout and stderr go to log_path when given, else /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool Running();
  // Sends sig; then waits up to `wait` for the end. Returns the exit status
  // from waitpid, or -1 when it did not end in time.
  int Signal(int sig, std::chrono::milliseconds wait);
  // Waits up to `wait` for the end; the exit code, -1 on time-out or a signal.
  int Wait(std::chrono::milliseconds wait);

 private:
  // Reaps the process when it ends within `wait`; true once it is reaped.
  bool Reap(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// One attempt: true when a TCP connection to 127.0.0.1:port is accepted.
bool PortAccepts(int port);

// Waits until a TCP connection to 127.0.0.1:port succeeds, at most `wait`.
bool WaitForPort(int port, std::chrono::milliseconds wait);

}  // namespace testing_support
