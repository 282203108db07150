// Starts tests/support/misbehaving_server.py on a free 127.0.0.1 port for
// one test; the server ends by itself after its lifetime, or on destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace testing_support {

class MisbehavingServer {
 public:
  MisbehavingServer(const std::filesystem::path& document_root, int lifetime_seconds = 60);

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<mode>/<name>".
  std::string Url(const std::string& mode, const std::string& name) const;
  // Requests a loop mode ("loop", "getloop", "deep" for every deepN) has
  // answered so far.
  int Requests(const std::string& mode) const;

 private:
  std::filesystem::path root_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
