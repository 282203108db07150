/*
 * Runs the fake gateway Python server as a child for one test. The constructor writes the replies
 * file and makes certificates when TLS is on. Start then launches the server on a port from
 * FreePort and polls until it accepts connections, retrying on another port when the server exits
 * first. SetReplies and Requests work through the replies.json and requests.jsonl files whose
 * paths the server is given. A successful start can also merge the gateway's address into the
 * sysroot's settings.json.
 */
#include "support/fake_gateway_fixture.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/child_launch.h"
#include "support/child_process.h"
#include "support/json_lines.h"

namespace testing_support {
namespace {

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path.string() + ".tmp", std::ios::binary);
  out << text;
  out.close();
  std::filesystem::rename(path.string() + ".tmp", path);  // the server never reads half a file
}

std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // '=' and line ends
    // Each character adds 6 bits and a byte is emitted whenever 8 are pending, so four characters
    // yield three bytes.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

}  // namespace

FakeGateway::FakeGateway(TestSysroot& sysroot, const nlohmann::json& replies)
    : FakeGateway(sysroot, replies, Options{}) {}

FakeGateway::FakeGateway(TestSysroot& sysroot, const nlohmann::json& replies, const Options& options)
    : sysroot_(sysroot), dir_(sysroot.path() / options.name), tls_(options.tls) {
  std::filesystem::create_directories(dir_);
  replies_path_ = dir_ / "replies.json";
  record_path_ = dir_ / "requests.jsonl";
  // Replies are written before Start so the file exists at launch; certificates likewise, since
  // Start's argv names them.
  SetReplies(replies);
  if (tls_) certificates_ = MakeTestCertificates(dir_ / "certs");
  Start(options);
}

void FakeGateway::Start(const Options& options) {
  std::string script = (SourceDir() / "tests/tools/fake_gateway/fake_gateway.py").string();
  // Up to five launches; pid_ stays -1 until one listens.
  for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
    port_ = FreePort();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", std::to_string(port_), "--replies",
                                     replies_path_.string(), "--record", record_path_.string()};
    if (tls_) {
      argv.insert(argv.end(), {"--cert", certificates_.server_cert.string(), "--key", certificates_.server_key.string()});
    }
    platform::LaunchSpec spec;
    spec.program = "/usr/bin/python3";
    spec.argv = argv;
    spec.out = platform::ChildStream::Null();
    platform::LaunchedChild child;
    if (platform::LaunchChild(spec, &child) != 0) throw std::runtime_error("cannot start the fake gateway");
    const pid_t pid = child.pid;
    // Each attempt waits at most 30 seconds for the port to accept.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false, ended = false;
    while (!up && !ended && std::chrono::steady_clock::now() < deadline) {
      up = PortAccepts(port_);
      // One that ends found its port taken meanwhile: try another.
      if (!up) ended = platform::WaitChild(pid, std::chrono::milliseconds(20)).has_value();
    }
    if (up) {
      pid_ = pid;
    } else if (!ended) {
      // A server still running but not listening by the deadline is killed before the next try.
      platform::KillChild(pid);
    }
  }
  if (pid_ < 0) throw std::runtime_error("the fake gateway did not start listening");

  if (options.point_settings) {
    // Both hosts point at this server; ca_file is added only with TLS.
    nlohmann::json settings = {{"gateway_host", host()}, {"gateway_test_host", host()}};
    if (tls_) settings["ca_file"] = certificates_.ca_cert.string();
    sysroot_.MergeJson("settings.json", settings);
  }
}

FakeGateway::~FakeGateway() {
  if (pid_ > 0) platform::KillChild(pid_);
}

std::string FakeGateway::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeGateway::Url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + host() + path;
}

void FakeGateway::SetReplies(const nlohmann::json& replies) {
  // A null replies value is written as an empty object.
  WriteText(replies_path_, replies.is_null() ? std::string("{}") : replies.dump());
}

std::vector<nlohmann::json> FakeGateway::Requests() const { return ReadJsonLines(record_path_); }

std::string FakeGateway::Body(const nlohmann::json& request) {
  return DecodeBase64(request.value("body_b64", std::string()));
}

}  // namespace testing_support
