// The local analytics service (tests/tools/analytics_service/
// analytics_service.py, run with Debian's /usr/bin/python3 for its
// cryptography module) for one test. It listens on a free 127.0.0.1 port,
// decodes every request frame with its own decoder and the project's RSA
// private key, records what it received, and answers as told.
//
//   testing_support::TestSysroot root;
//   testing_support::AnalyticsService service(&root);  // settings point at it
//   ... upload events ...
//   ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10)));
//   nlohmann::json r = service.Requests()[0];
//   r["ok"], r["request"]["app_key"], r["request"]["events"][0]["name"], ...
//
// Each request is one JSON object: "ok" (decoded and every check passed),
// "error", "frame_length", "headers" ([[key, value]...] in order),
// "session_key", "request" {"protocol", "app_key", "field2", "sdk_version",
// "platform", "events": [{"name", "time", "params" {...}, "param_order"
// [...], "flag8", "short9", "bytes6"}]}, "decode_us" (the service's own
// decode time), "reply_mode", "time".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/test_sysroot.h"

namespace testing_support {

class AnalyticsService {
 public:
  // How the service answers one connection.
  static nlohmann::json Verdict(int verdict);  // a well-formed reply
  static nlohmann::json Garbage(int size = 64);  // random bytes, then close
  static nlohmann::json Close();  // close without a byte
  // The verdict reply, then the connection held open.
  static nlohmann::json Hold(int verdict, double seconds);
  static nlohmann::json Silent(double seconds);  // nothing, held open
  // One byte every `interval` seconds for `seconds`.
  static nlohmann::json Trickle(double interval, double seconds);
  static nlohmann::json Big(int size);  // `size` bytes, then close
  static nlohmann::json NoDetail();  // a reply without a "detail" entry
  static nlohmann::json Raw(const std::string& bytes);  // these bytes, then close
  // `reply` given `seconds` after the request was received and recorded.
  static nlohmann::json Delayed(double seconds, nlohmann::json reply = Verdict(0));

  // Starts the service (answering Verdict(0) until told otherwise); with a
  // sysroot, also writes analytics_host "127.0.0.1" and analytics_port into
  // its settings.json (other keys kept). Throws std::runtime_error when it
  // does not listen within 20 s.
  explicit AnalyticsService(TestSysroot* sysroot = nullptr, double lifetime_seconds = 600);
  ~AnalyticsService();
  AnalyticsService(const AnalyticsService&) = delete;
  AnalyticsService& operator=(const AnalyticsService&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }

  // The n-th connection from now on gets replies[n] (counted since the
  // start), the last one repeats.
  void SetReplies(const std::vector<nlohmann::json>& replies);
  void SetReply(const nlohmann::json& reply) { SetReplies({reply}); }

  // Every request received so far, oldest first.
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least `count` requests were recorded.
  bool WaitForRequests(size_t count, std::chrono::milliseconds wait) const;

  // Stops the service (also done on destruction).
  void Stop();

  // The RSA private key that matches the built-in analytics public key.
  static std::filesystem::path PrivateKeyPath();

 private:
  std::filesystem::path dir_;
  std::filesystem::path control_path_;
  std::filesystem::path record_path_;
  bool own_dir_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
