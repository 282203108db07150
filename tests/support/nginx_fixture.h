// nginx from Debian serving a folder on 127.0.0.1 for one test: a fresh
// prefix (config, pid, logs, temp folders), a free port, stopped on
// destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

struct NginxOptions {
  NginxOptions(std::filesystem::path root = {}) : document_root(std::move(root)) {}

  std::filesystem::path document_root;
  // "max_ranges" when 0 or more (0: ranges ignored, whole files only).
  int max_ranges = -1;
  // "limit_rate" per connection when not empty ("200k").
  std::string limit_rate;
  // Exact paths answered with a 302 to another path or URL.
  std::vector<std::pair<std::string, std::string>> redirects;
  // PEM certificate and key (host paths): the server speaks HTTPS.
  std::string tls_certificate;
  std::string tls_key;
  // Raw text added inside the server block (more location blocks).
  std::string extra_server_config;
};

class NginxServer {
 public:
  // Starts nginx and waits (bounded) until its port answers.
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://" with a certificate).
  std::string Url(const std::string& path) const;
  const std::filesystem::path& prefix() const { return prefix_; }
  // The error log, for failure messages.
  std::string ErrorLog() const;

 private:
  std::filesystem::path prefix_;
  int port_ = 0;
  bool ok_ = false;
  bool tls_ = false;
  std::unique_ptr<ChildProcess> process_;
};

// Writes a self-signed certificate for 127.0.0.1 (usable as its own CA) and
// its key into folder as cert.pem and key.pem; false when openssl fails.
bool MakeSelfSignedCertificate(const std::filesystem::path& folder);

}  // namespace testing_support
