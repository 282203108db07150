// The fake gateway (tests/tools/fake_gateway/fake_gateway.py) for one test:
// makes a test CA and server certificate in the test's sysroot, starts the
// server on a free 127.0.0.1 port, waits until it listens (bounded), points
// the sysroot's settings.json at it (gateway_host, gateway_test_host,
// ca_file) and stops it on destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_ca.h"
#include "support/test_sysroot.h"

namespace testing_support {

class FakeGateway {
 public:
  struct Options {
    bool tls = true;                 // false: plain HTTP
    bool point_settings = true;      // write gateway hosts and ca_file into settings.json
    std::string name = "gateway";    // folder under the sysroot for its files
  };

  // Throws std::runtime_error when the server does not listen within 10 s.
  FakeGateway(TestSysroot& sysroot, const nlohmann::json& replies);
  FakeGateway(TestSysroot& sysroot, const nlohmann::json& replies, const Options& options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string host() const;
  // "https://127.0.0.1:PORT" + path (http:// without TLS).
  std::string Url(const std::string& path) const;
  const TestCertificates& certificates() const { return certificates_; }

  // Replaces the canned replies (read again by the server for each request).
  void SetReplies(const nlohmann::json& replies);
  // Every request received so far, oldest first: {"method", "path",
  // "headers": [[name, value]...], "body_b64", "time"}.
  std::vector<nlohmann::json> Requests() const;
  // The raw body of a recorded request.
  static std::string Body(const nlohmann::json& request);

 private:
  void Start(const Options& options);

  TestSysroot& sysroot_;
  std::filesystem::path dir_;
  std::filesystem::path replies_path_;
  std::filesystem::path record_path_;
  TestCertificates certificates_;
  bool tls_ = true;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
