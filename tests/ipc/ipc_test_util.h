// Helpers of the IPC tests: the ipc_tool program run in the background as
// the other participant.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_launch.h"
#include "support/test_sysroot.h"

namespace ipc_testing {

inline std::string IpcTool() { return (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(); }

// ipc_tool with `args`, its stdout going to `out_file`, running until
// Wait() or the destructor (which kills it).
class Background {
 public:
  Background(const std::vector<std::string>& args, std::filesystem::path out_file) : out_(std::move(out_file)) {
    platform::LaunchSpec spec;
    spec.program = IpcTool();
    spec.argv = {IpcTool()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out = platform::ChildStream::File(out_.string(), O_WRONLY | O_CREAT | O_TRUNC);
    spec.err = platform::ChildStream::Null();
    platform::LaunchedChild child;
    if (platform::LaunchChild(spec, &child) == 0) pid_ = child.pid;
  }
  ~Background() {
    if (pid_ > 0) platform::KillChild(pid_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }

  // Exit code, or -1 when it did not end within `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (pid_ <= 0) return -1;
    std::optional<int> status = platform::WaitChild(pid_, limit);
    if (!status) return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // Lines printed so far.
  std::vector<std::string> Lines() const {
    std::ifstream in(out_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Waits until a participant of `type` holds its presence mutex.
inline bool WaitReady(int type, bool global) {
  return testing_support::RunProgram({IpcTool(), "wait-ready", "--as", std::to_string(type), "--global",
                                      global ? "1" : "0", "--timeout-ms", "10000"}) == 0;
}

// A participant of `type` listening in both namespaces (elevated and not),
// as two ipc_tool listeners that end after `count` packets each.
class BothNamespaceListeners {
 public:
  BothNamespaceListeners(const std::filesystem::path& dir, int type, int count)
      : global_(Args(type, true, count), dir / "global.jsonl"), local_(Args(type, false, count), dir / "local.jsonl") {
    EXPECT_TRUE(WaitReady(type, true));
    EXPECT_TRUE(WaitReady(type, false));
  }
  // The packets of one namespace, after its listener ended.
  std::vector<nlohmann::json> Packets(bool global) {
    Background& b = global ? global_ : local_;
    EXPECT_EQ(b.Wait(), 0);
    std::vector<nlohmann::json> out;
    for (const auto& line : b.Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static std::vector<std::string> Args(int type, bool global, int count) {
    return {"listen", "--as", std::to_string(type), "--global", global ? "1" : "0", "--count", std::to_string(count),
            "--timeout-ms", "8000"};
  }

  Background global_;
  Background local_;
};

}  // namespace ipc_testing
