// A throw-away certificate authority for HTTPS tests, made with the openssl
// command line: a CA and a server certificate for 127.0.0.1 and localhost.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM; what a client's CA file names
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;  // PEM, signed by the CA, SAN IP:127.0.0.1 and DNS:localhost
  std::filesystem::path server_key;
};

// Makes (or reuses, when present) the four files in `dir` (created). Each CA
// gets the common name `ca_name`, so two sets in two folders are distinct
// authorities. Throws std::runtime_error when openssl fails.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir, const std::string& ca_name = "Velmars Test CA");

}  // namespace testing_support
