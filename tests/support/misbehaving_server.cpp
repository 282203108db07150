/*
 * Starts the Python misbehaving server on a free port and waits until that port accepts
 * connections. Url builds request addresses, and Requests reads the per-mode counter file the
 * server writes under the document root.
 */
#include "support/misbehaving_server.h"

#include <fstream>

#include "support/test_sysroot.h"

namespace testing_support {

MisbehavingServer::MisbehavingServer(const std::filesystem::path& document_root, int lifetime_seconds)
    : root_(document_root) {
  // Up to three ports are tried, because a port found free can be taken before the server binds
  // it; a failed attempt drops its process.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (SourceDir() / "tests/support/misbehaving_server.py").string(), std::to_string(port_),
        document_root.string(), std::to_string(lifetime_seconds)}, (document_root / "server.log").string());
    // Python itself may take seconds to start on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process_->started() && process_->Running() && std::chrono::steady_clock::now() < deadline) {
      if (WaitForPort(port_, std::chrono::milliseconds(200))) {
        ok_ = true;
        break;
      }
    }
    if (!ok_) process_.reset();
  }
}

std::string MisbehavingServer::Url(const std::string& mode, const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + name;
}

int MisbehavingServer::Requests(const std::string& mode) const {
  int n = 0;
  // A missing or unreadable counter file leaves n at 0.
  std::ifstream(root_ / (mode + ".requests")) >> n;
  return n;
}

}  // namespace testing_support
