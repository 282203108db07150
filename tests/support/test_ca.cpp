/*
 * Builds a certificate authority and a server certificate signed by it with the openssl command
 * line, through a Run helper that throws on any non-zero exit. The CA comes first, then a server
 * key and request, and last the request is signed with an extensions file; each step needs the
 * files of the one before. A folder that already holds a set is returned untouched.
 */
#include "support/test_ca.h"

#include <fstream>
#include <stdexcept>

#include "support/test_sysroot.h"

namespace testing_support {
namespace {

void Run(const std::vector<std::string>& argv) {
  std::string out;
  // The message names the openssl subcommand (argv[1]) and carries its captured output.
  if (RunProgram(argv, &out) != 0) throw std::runtime_error("openssl failed: " + argv[1] + " " + out);
}

}  // namespace

TestCertificates MakeTestCertificates(const std::filesystem::path& dir, const std::string& ca_name) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  // Only the two certificates are checked for; when both exist, all four paths are returned
  // without running openssl.
  if (std::filesystem::exists(c.server_cert) && std::filesystem::exists(c.ca_cert)) return c;
  // EC keys keep the set-up quick.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", c.ca_key.string(), "-out", c.ca_cert.string(), "-days", "3", "-subj", "/CN=" + ca_name,
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::filesystem::path csr = dir / "server.csr";
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       c.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  std::filesystem::path ext = dir / "server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  // -CAcreateserial writes a serial file beside the CA certificate the first time it signs.
  Run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey", c.ca_key.string(),
       "-CAcreateserial", "-out", c.server_cert.string(), "-days", "3", "-extfile", ext.string()});
  return c;
}

}  // namespace testing_support
