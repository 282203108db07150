#include "support/nginx_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_sysroot.h"

namespace testing_support {

NginxServer::NginxServer(NginxOptions options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmars-nginx-XXXXXX").string();
  // When the prefix cannot be made, ok() stays false and the destructor has nothing to remove
  // because prefix_ is empty.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  prefix_ = tmpl;
  // Every temp path nginx may use points into the prefix, so nothing is written outside it.
  for (const char* dir : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"}) {
    std::filesystem::create_directories(prefix_ / dir);
  }
  // Only the certificate decides HTTPS; tls_key is written as given, even when empty.
  tls_ = !options.tls_certificate.empty();
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    std::ostringstream conf;
    // Workers run as the test's own user; as root that needs saying.
    if (::geteuid() == 0) conf << "user root root;\n";
    // daemon off keeps nginx itself as the launched process rather than a forked copy.
    conf << "worker_processes 1;\ndaemon off;\n"
         << "pid " << (prefix_ / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix_ / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n"
         << "  client_body_temp_path " << (prefix_ / "client_body").string() << ";\n"
         << "  proxy_temp_path " << (prefix_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (prefix_ / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
         << "    root " << std::filesystem::absolute(options.document_root).string() << ";\n";
    if (tls_) {
      conf << "    ssl_certificate " << options.tls_certificate << ";\n"
           << "    ssl_certificate_key " << options.tls_key << ";\n";
    }
    // -1 leaves nginx's default; 0 makes it answer Range requests with whole files.
    if (options.max_ranges >= 0) conf << "    max_ranges " << options.max_ranges << ";\n";
    if (!options.limit_rate.empty()) conf << "    limit_rate " << options.limit_rate << ";\n";
    for (const auto& [from, to] : options.redirects) {
      // Exact-match locations. `to` is written verbatim, so it may be a path or a full URL.
      conf << "    location = " << from << " { return 302 " << to << "; }\n";
    }
    // Raw extra text goes last inside the server block, just before it closes.
    conf << options.extra_server_config << "\n  }\n}\n";
    std::ofstream(prefix_ / "nginx.conf") << conf.str();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", prefix_.string() + "/", "-c",
                                 (prefix_ / "nginx.conf").string(), "-e",
                                 (prefix_ / "logs/error.log").string()},
        (prefix_ / "logs/stdout.log").string());
    // A program that cannot be started at all is not retried on another port.
    if (!process_->started()) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait stops early when nginx exits, for example on a bad config or a port already bound.
    while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
      if (WaitForPort(port_, std::chrono::milliseconds(100))) {
        ok_ = true;
        break;
      }
    }
    if (!ok_) process_.reset();  // port taken meanwhile: try another
  }
}

NginxServer::~NginxServer() {
  process_.reset();
  std::error_code ec;
  if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ec);
}

std::string NginxServer::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::string NginxServer::ErrorLog() const {
  std::ifstream in(prefix_ / "logs/error.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MakeSelfSignedCertificate(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // True only when openssl exits with 0; the key is written unencrypted because of -nodes.
  return RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()}) == 0;
}

}  // namespace testing_support
