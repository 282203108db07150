/*
 * Runs TcpUploader against a local AnalyticsService whose reply shape each test chooses, checking
 * delivery, time bounds, rejected input and that the service decodes what PackRequestBody builds.
 * The fixture packs frames with a session key made from default settings and shares one uploader
 * with short time-outs. UnpackResponse, given the same key, reads the verdict from the raw bytes
 * Upload left in reply. Tests needing their own stop check or resolver build another uploader from
 * TcpUploader::Options, whose parts are the running check, the policy and the resolver, in that
 * order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp_client.h"
#include "report/pipeline/request_body.h"
#include "report/uploader/analytics_endpoint.h"
#include "report/uploader/http_uploader.h"
#include "report/uploader/tcp_uploader.h"
#include "support/analytics_service_fixture.h"
#include "support/test_sysroot.h"

namespace {

using testing_support::AnalyticsService;
using Clock = std::chrono::steady_clock;

// Short time-outs, so failures are quick; still far above loopback times.
TcpUploadPolicy QuickPolicy() {
  // Only these three limits are set here; the test that needs the real limits builds its own
  // default policy.
  TcpUploadPolicy policy;
  policy.connect_timeout = std::chrono::milliseconds(2000);
  policy.receive_timeout = std::chrono::milliseconds(1500);
  policy.stopping_connect_timeout = std::chrono::milliseconds(500);
  return policy;
}

class TcpUploaderTest : public ::testing::Test {
 protected:
  // Packs with a fixed app key and the fixture's session; a packing failure is recorded as a test
  // failure, not thrown.
  std::string Frame(const std::string& name, ParamMap params = {}) {
    std::string body;
    EXPECT_TRUE(PackRequestBody(name, params, "TESTAPPKEY123456", session_, body));
    return body;
  }
  std::chrono::milliseconds Elapsed(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

  testing_support::TestSysroot root_;
  AnalyticsService service_{&root_};
  SessionKeyPair session_ = MakeSessionKey(ResolveKeyMaterial(platform::Settings{}));
  // The empty running check and resolver leave those parts to the uploader's own behaviour.
  TcpUploader uploader_{TcpUploader::Options{{}, QuickPolicy(), {}}};
};

TEST_F(TcpUploaderTest, DeliversAndReadsTheVerdict) {
  // Both a delivered verdict (0) and a refusal (-1) come back intact; the uploader itself does not
  // judge them.
  for (int verdict : {0, -1}) {
    service_.SetReply(AnalyticsService::Verdict(verdict));
    std::string reply;
    ASSERT_TRUE(uploader_.Upload(service_.host(), service_.port(), Frame("verdict_case"), reply));
    auto response = UnpackResponse(reply, session_);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->verdict, verdict);
  }
  ASSERT_TRUE(service_.WaitForRequests(2, std::chrono::seconds(10)));
  for (const auto& request : service_.Requests()) EXPECT_TRUE(request["ok"].get<bool>()) << request.dump();
}

TEST_F(TcpUploaderTest, EveryReplyShape) {
  struct Case {
    const char* what;
    nlohmann::json reply;
    bool uploaded;
    bool verdict;
  };
  // uploaded is Upload's result and verdict whether the bytes left in reply unpack. A close
  // without bytes, garbage or a reply without detail all count as uploaded with nothing readable,
  // while a reply followed by an open connection fails yet still leaves a readable verdict. A
  // reply past 64 KiB fails.
  const std::vector<Case> cases = {
      {"close without a byte", AnalyticsService::Close(), true, false},
      {"garbage", AnalyticsService::Garbage(300), true, false},
      {"no detail", AnalyticsService::NoDetail(), true, false},
      {"reply then held open", AnalyticsService::Hold(0, 10), false, true},
      {"silent and held open", AnalyticsService::Silent(10), false, false},
      {"reply over 64 KiB", AnalyticsService::Big(70000), false, false},
  };
  for (const Case& c : cases) {
    service_.SetReply(c.reply);
    std::string reply;
    auto start = Clock::now();
    EXPECT_EQ(uploader_.Upload(service_.host(), service_.port(), Frame("shape"), reply), c.uploaded) << c.what;
    // Each case must end within the policy's limits, not by waiting on the service.
    EXPECT_LT(Elapsed(start), std::chrono::seconds(8)) << c.what;
    // Bytes that arrived before a failure are kept.
    EXPECT_EQ(UnpackResponse(reply, session_).has_value(), c.verdict) << c.what;
  }
}

TEST_F(TcpUploaderTest, TricklingServiceIsCutAtTheCallsBound) {
  // The service sends a little at a time, so no single read times out.
  service_.SetReply(AnalyticsService::Trickle(0.1, 30));
  std::string reply;
  auto start = Clock::now();
  EXPECT_FALSE(uploader_.Upload(service_.host(), service_.port(), Frame("trickle"), reply));
  // Bound: connect time-out + twice the receive time-out (2 s + 3 s).
  EXPECT_LT(Elapsed(start), std::chrono::milliseconds(5000 + 3000));
  // The partial bytes read before the cut are kept in reply.
  EXPECT_FALSE(reply.empty());
}

// Stopping shortens the connect (the resolver is handed its time-out), but
// a service that has the frame gets the whole receive time-out to answer:
// one answering after 2 s still delivers.
TEST_F(TcpUploaderTest, StoppingShortensTheConnectButWaitsForTheAnswer) {
  service_.SetReply(AnalyticsService::Delayed(2.0));
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    // Captures the time-out the uploader hands its resolver, so the check below sees which connect
    // limit applied.
    std::chrono::milliseconds connect_timeout{0};
    TcpUploadPolicy policy;  // the real ones: 3 s, and 0.5 s to connect while stopping
    TcpUploader uploader(TcpUploader::Options{
        [&] { return running; }, policy,
        [&](const std::string& host, std::chrono::milliseconds timeout) {
          connect_timeout = timeout;
          return platform::ResolveIpv4(host, timeout);
        }});
    std::string reply;
    // Even while stopping, the 2 s answer arrives inside the full receive time-out and the upload
    // succeeds.
    ASSERT_TRUE(uploader.Upload(service_.host(), service_.port(), Frame("slow_answer"), reply));
    auto response = UnpackResponse(reply, session_);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->verdict, 0);
    EXPECT_EQ(connect_timeout, running ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(500));
  }
}

TEST_F(TcpUploaderTest, RefusedUnresolvableAndInvalid) {
  // Starts non-empty so the check below shows that a failed connect empties reply.
  std::string reply = "stale";
  int closed_port = testing_support::FreePort();
  EXPECT_FALSE(uploader_.Upload("127.0.0.1", closed_port, Frame("refused"), reply));
  EXPECT_EQ(reply, "");

  std::string asked;
  // A resolver that finds nothing makes Upload fail after asking for exactly the host it was
  // given.
  TcpUploader unresolvable(TcpUploader::Options{
      {}, QuickPolicy(), [&](const std::string& host, std::chrono::milliseconds) -> std::optional<uint32_t> {
        asked = host;
        return std::nullopt;
      }});
  EXPECT_FALSE(unresolvable.Upload("tally.invalid", service_.port(), Frame("unresolvable"), reply));
  EXPECT_EQ(asked, "tally.invalid");

  // Empty body, port 0, a port above 65535 and an empty host are each refused before any connect.
  EXPECT_FALSE(uploader_.Upload(service_.host(), service_.port(), "", reply));
  EXPECT_FALSE(uploader_.Upload(service_.host(), 0, Frame("port"), reply));
  EXPECT_FALSE(uploader_.Upload(service_.host(), 70000, Frame("port"), reply));
  EXPECT_FALSE(uploader_.Upload("", service_.port(), Frame("host"), reply));

  // The HTTP uploader cannot talk to this TCP service, so it fails too.
  HttpUploader http;
  EXPECT_FALSE(http.Upload(service_.host(), service_.port(), Frame("http"), reply));
  // None of these reached the service.
  EXPECT_FALSE(service_.WaitForRequests(1, std::chrono::milliseconds(300)));
}

TEST_F(TcpUploaderTest, ResolvesNamesAndUsesTheSettingsEndpoint) {
  // The fixture's settings point at the local service, so the endpoint is its address and port.
  AnalyticsEndpoint endpoint = GetAnalyticsEndpoint();
  EXPECT_EQ(endpoint.host, "127.0.0.1");
  EXPECT_EQ(endpoint.port, service_.port());
  std::string reply;
  EXPECT_TRUE(uploader_.Upload("localhost", endpoint.port, Frame("by_name"), reply));

  // A host written as "address:port" is split into its two parts.
  root_.WriteJson("settings.json", {{"analytics_host", "127.0.0.1:" + std::to_string(service_.port())}});
  endpoint = GetAnalyticsEndpoint();
  EXPECT_EQ(endpoint.host, "127.0.0.1");
  EXPECT_EQ(endpoint.port, service_.port());
  // With no analytics settings the built-in default host and port apply.
  root_.WriteJson("settings.json", nlohmann::json::object());
  endpoint = GetAnalyticsEndpoint();
  EXPECT_EQ(endpoint.host, "tally.corvane.com");
  EXPECT_EQ(endpoint.port, 8081);
}

TEST_F(TcpUploaderTest, TheServiceDecodesWhatWePack) {
  // The values hold separators, a newline and multi-byte UTF-8. The service sees the newline as a
  // space and the separators percent-encoded, the bytes unchanged, params ordered by name, and
  // event_time taken as the event's time.
  ParamMap params = {{"event_time", "1733990400123"}, {"b", "a=b&c|d+e"}, {"a", "x\ny"}, {"utf8", "\xE4\xB8\xAD"}};
  std::string reply;
  ASSERT_TRUE(uploader_.Upload(service_.host(), service_.port(), Frame("install_start", params), reply));
  // A random source that always fails makes the session fall back to the settings' fallback key,
  // which the service sees as the session key and whose wrapped form is its fifth header.
  SessionKeyPair fallback = MakeSessionKey(ResolveKeyMaterial(platform::Settings{}),
                                           [](uint8_t*, size_t) { return false; });
  std::string body;
  ASSERT_TRUE(PackRequestBody("with_fallback", {}, "TESTAPPKEY123456", fallback, body));
  ASSERT_TRUE(uploader_.Upload(service_.host(), service_.port(), body, reply));
  auto response = UnpackResponse(reply, fallback);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->verdict, 0);

  ASSERT_TRUE(service_.WaitForRequests(2, std::chrono::seconds(10)));
  auto requests = service_.Requests();
  const auto& first = requests[0];
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["session_key"], session_.key);
  EXPECT_EQ(first["frame_length"].get<size_t>(), Frame("install_start", params).size());
  const auto& request = first["request"];
  EXPECT_EQ(request["protocol"], 2);
  EXPECT_EQ(request["app_key"], "TESTAPPKEY123456");
  EXPECT_EQ(request["field2"], "");
  EXPECT_EQ(request["sdk_version"], "1.1.2.3");
  EXPECT_EQ(request["platform"], "win");
  ASSERT_EQ(request["events"].size(), 1u);
  const auto& event = request["events"][0];
  EXPECT_EQ(event["name"], "install_start");
  EXPECT_EQ(event["time"], 1733990400123);
  EXPECT_EQ(event["params"]["a"], "x y");
  EXPECT_EQ(event["params"]["b"], "a%3Db%26c%7Cd%2Be");
  EXPECT_EQ(event["params"]["utf8"], "\xE4\xB8\xAD");
  EXPECT_EQ(event["param_order"], nlohmann::json({"a", "b", "event_time", "utf8"}));
  EXPECT_EQ(event["flag8"], 1);
  EXPECT_EQ(event["short9"], 1);
  EXPECT_EQ(event["bytes6"], "");

  const auto& second = requests[1];
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(second["session_key"], platform::Settings{}.analytics_fallback_key);
  EXPECT_EQ(second["headers"][4][1], platform::Settings{}.analytics_fallback_wrapped_key);
}

// Four threads share one uploader; all 40 uploads must deliver and each request must decode.
TEST_F(TcpUploaderTest, FourWorkersAtOnce) {
  std::atomic<int> delivered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        std::string body, reply;
        if (!PackRequestBody("worker_" + std::to_string(w), {{"i", std::to_string(i)}}, "K", session_, body)) continue;
        if (uploader_.Upload(service_.host(), service_.port(), body, reply) && UnpackResponse(reply, session_)) {
          ++delivered;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(delivered.load(), 40);
  ASSERT_TRUE(service_.WaitForRequests(40, std::chrono::seconds(10)));
  for (const auto& request : service_.Requests()) EXPECT_TRUE(request["ok"].get<bool>());
}

}  // namespace
