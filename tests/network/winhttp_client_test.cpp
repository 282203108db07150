/*
 * Tests the WinHTTP-shaped client, which reports libcurl error codes, against fake gateways, a
 * stalling server and a small tmpfs. Downloads stream to disk through a ".part" file with
 * progress, and bad verbs and URLs are refused with error numbers. A send that fails falls back to
 * the captured proxy, and an unanswered request is tried three times. Gateway posts carry their
 * headers, and bodies past kMaxBodyInMemory fail in memory but still stream to files. Failures
 * carry the system or transfer reason and no made-up status.
 */
#include "network/winhttp_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/proxy_environment.h"
#include "support/fake_gateway_fixture.h"
#include "support/installer_program.h"
#include "support/misbehaving_server.h"
#include "support/tmpfs_mount.h"
#include "support/test_sysroot.h"
#include "telemetry/reporter.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Recorded headers are [name, value] pairs. The name must match exactly, and an absent header
// reads as empty text.
std::string Header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0] == name) return pair[1];
  }
  return "";
}

TEST(WinHttpDownload, ReportsProgressFromZeroToHundredAndStreamsToDisk) {
  TestSysroot sysroot;
  std::string content(100000, 'd');
  FakeGateway gateway(sysroot, {{"/pkg", {{"status", 200}, {"body", content}}}});
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  std::vector<double> seen;
  HttpResponse r = WinHttpDownload(gateway.Url("/pkg"), "C:\\dl\\pkg.bin", [&](double p) { seen.push_back(p); });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(ReadFile(sysroot.Host("C:\\dl\\pkg.bin")), content);
  // At least two calls are needed so that both ends are reported: 0 first, 100 last, and never
  // decreasing in between.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(Header(gateway.Requests().at(0), "User-Agent"), "velmars_install");
  // Each download records one telemetry event, marked with the method "Download".
  auto events = velmars_report::Reporter::GetInstance().RecentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
}

TEST(WinHttpDownload, WithoutContentLengthNoProgressButTheFileIsWritten) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/pkg", {{"status", 200}, {"body", "abc"}, {"no_length", true}}}});
  int calls = 0;
  HttpResponse r = WinHttpDownload(gateway.Url("/pkg"), "C:\\pkg.bin", [&](double) { ++calls; });
  EXPECT_EQ(r.http_code, 200);
  // Without a length, the share done cannot be computed, so the callback is never called at all.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadFile(sysroot.Host("C:\\pkg.bin")), "abc");
}

TEST(WinHttpDownload, ATargetThatCannotBeCreatedIsAnError) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/pkg", {{"status", 200}, {"body", "abc"}}}});
  // A null progress callback is accepted.
  HttpResponse r = WinHttpDownload(gateway.Url("/pkg"), "C:\\missing\\pkg.bin", nullptr);
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(sysroot.Host("C:\\missing\\pkg.bin")));
  EXPECT_EQ(gateway.Requests().size(), 1u);  // no second attempt for a file error
}

TEST(WinHttpDownload, AnErrorStatusIsKeptAsTheStatus) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/pkg", {{"status", 503}, {"body", "busy"}}}});
  HttpResponse r = WinHttpDownload(gateway.Url("/pkg"), "C:\\pkg.bin", nullptr);
  EXPECT_EQ(r.http_code, 503);
  // An HTTP error status is not a transfer error: error_code stays 0, and the single recorded
  // request shows that no retry was made.
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(gateway.Requests().size(), 1u);
}

TEST(WinHttpClient, RefusesWhatWinHttpRefuses) {
  struct Case {
    std::string url, verb;
    bool result;
    uint32_t error;
  } cases[] = {
      {"", "GET", false, 3},
      {"https://127.0.0.1:1/x", "Get", false, 87},
      {"https://127.0.0.1:1/x", "PUT", false, 87},
      {"https://127.0.0.1:1/" + std::string(1400, 'p'), "GET", false, 0},
      {"ftp://127.0.0.1:1/x", "GET", false, 0},
  };
  for (const auto& c : cases) {
    WinHttpClient client(c.url, nullptr);
    EXPECT_EQ(client.SendHttpRequest(true, c.verb), c.result) << c.url.substr(0, 40) << " " << c.verb;
    EXPECT_EQ(client.last_error(), c.error) << c.verb;
    // After any refusal the status reads "404", not empty text.
    EXPECT_EQ(client.GetStatusCode(), "404");
  }
}

TEST(WinHttpClient, AcceptsTheFourVerbForms) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"default", {{"status", 200}, {"body", "ok"}}}});
  // Only these four spellings are accepted. They go out upper-case, as the first and last recorded
  // methods show.
  for (std::string verb : {"get", "GET", "post", "POST"}) {
    WinHttpClient client(gateway.Url("/v"), nullptr);
    EXPECT_TRUE(client.SendHttpRequest(false, verb)) << verb;
    EXPECT_EQ(client.GetStatusCode(), "200");
    EXPECT_EQ(client.text_body(), "ok");
  }
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[3]["method"], "POST");
}

TEST(WinHttpClient, ThreeAttemptsWhenNoResponseArrives) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/hang", {{"hang", true}}}});
  WinHttpClient client(gateway.Url("/hang"), nullptr);
  // Long enough for a busy server's handshake, so that every attempt's
  // request arrives before its wait for the answer ends.
  client.set_timeouts({0, 10000, 2000, 2000});
  EXPECT_FALSE(client.SendHttpRequest(true, "GET"));
  // A timeout is reported as the libcurl code, cast to the unsigned error type.
  EXPECT_EQ(client.last_error(), static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(client.GetStatusCode(), "404");
  // The server records a request once it has read it, maybe after the
  // client gave up.
  testing_support::WaitUntil([&] { return gateway.Requests().size() >= 3; }, std::chrono::seconds(30));
  // Exactly three: the wait only ensures at least three arrived, and this check rules out a fourth
  // attempt.
  EXPECT_EQ(gateway.Requests().size(), 3u);
}

TEST(WinHttpClient, FallsBackToTheCapturedProxyWhenSendingFails) {
  TestSysroot sysroot;
  // The proxy is a plain-HTTP fake that answers the proxied request itself.
  FakeGateway proxy(sysroot, {{"default", {{"status", 200}, {"body", "via proxy"}}}}, {.tls = false, .point_settings = false});
  ::setenv("http_proxy", ("http://" + proxy.host()).c_str(), 1);
  CaptureAndClearProxyEnvironment();
  // Capture leaves http_proxy empty, so libcurl gets no proxy from the environment. Only the
  // client's own fallback can reach the proxy.
  EXPECT_STREQ(std::getenv("http_proxy"), "");
  // Nothing listens on this free port, so the direct send fails and forces the fallback.
  int closed = testing_support::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/file";
  WinHttpClient client(url, nullptr);
  EXPECT_TRUE(client.SendHttpRequest(false, "GET"));
  EXPECT_EQ(client.GetStatusCode(), "200");
  EXPECT_EQ(client.text_body(), "via proxy");
  EXPECT_EQ(client.used_proxy(), "http://" + proxy.host());
  EXPECT_EQ(client.last_error(), 0u);  // a failed send is not recorded
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxied request carries the full URL as its path, which shows that the proxy got the
  // original target.
  EXPECT_EQ(requests[0]["path"], url);
}

TEST(WinHttpClient, DoesNotFollowARedirectFromHttpsDownToHttp) {
  TestSysroot sysroot;
  FakeGateway plain(sysroot, {{"default", {{"status", 200}, {"body", "plain"}}}}, {.tls = false, .point_settings = false, .name = "plain"});
  FakeGateway secure(sysroot, {{"/jump", {{"status", 302}, {"headers", {{"Location", plain.Url("/x")}}}}}});
  WinHttpClient client(secure.Url("/jump"), nullptr);
  client.SendHttpRequest(false, "GET");
  // The secure server's 302 points at a plain http URL, and the plain server must receive no
  // request at all.
  EXPECT_NE(client.text_body(), "plain");
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(RegexFindAll, AtlStylePatterns) {
  std::vector<std::string> out;
  std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: text/html; CHARSET=UTF-8\r\ncontent-length: 42\r\n"
                        "X: charset=utf-8\r\n\r\n";
  // In these patterns the braces mark the captured group. Matching ignores case, and a later match
  // that differs only in case is dropped, so only the first spelling is kept.
  EXPECT_TRUE(RegexFindAll("charset={[A-Za-z0-9\\-_]+}", headers, &out));
  EXPECT_EQ(out, std::vector<std::string>{"UTF-8"});  // the second match is the same text but for case
  EXPECT_TRUE(RegexFindAll("Content-Length: {[0-9]+}", headers, &out));
  EXPECT_EQ(out, std::vector<std::string>{"42"});
  // A pattern with no match still succeeds, and it clears out, which the previous call had filled.
  EXPECT_TRUE(RegexFindAll("Nothing: {[0-9]+}", headers, &out));
  EXPECT_TRUE(out.empty());
  // An empty pattern fails, and so do unbalanced braces or brackets.
  EXPECT_FALSE(RegexFindAll("", headers, &out));
  EXPECT_FALSE(RegexFindAll("x{", "", &out));
  EXPECT_FALSE(RegexFindAll("{[", headers, &out));
}

TEST(WinHttpGatewayPost, CarriesTheGatewayHeadersAndTheReplyText) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/v3/zwyz_recall", {{"status", 200}, {"body", "{\"code\":0}"}}}});
  HttpResponse r = WinHttpGatewayPost(gateway.Url("/v3/zwyz_recall"), "{\"q\":1}");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "{\"code\":0}");
  // header holds the raw header block, status line included.
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FakeGateway::Body(requests[0]), "{\"q\":1}");
  EXPECT_EQ(Header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(Header(requests[0], "Ual-Access-Businessid"), "zwyz");
  EXPECT_FALSE(Header(requests[0], "Ual-Access-Signature").empty());
}

}  // namespace
}  // namespace network

namespace network {
namespace {

TEST(WinHttpClient, ReplyBodiesPastTheMemoryLimitFailButFilesStream) {
  TestSysroot sysroot;
  const std::filesystem::path past_limit = sysroot.path() / "past_limit.bin";
  // One byte past kMaxBodyInMemory is the smallest body that must fail in memory.
  std::ofstream(past_limit, std::ios::binary) << std::string(kMaxBodyInMemory + 1, 'b');
  FakeGateway gateway(sysroot, {{"default", {{"file", past_limit.string()}}}});
  HttpResponse post = WinHttpGatewayPost(gateway.Url("/v3/x"), "{}");
  // The overflow is reported as libcurl's write error, and the partial body is dropped.
  EXPECT_EQ(post.error_code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(post.body.empty());
  EXPECT_TRUE(RequestFailed(post));

  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  // The same body downloaded to a file is not limited, because it streams to disk.
  HttpResponse file = WinHttpDownload(gateway.Url("/big.bin"), "C:\\dl\\big.bin", nullptr);
  EXPECT_EQ(file.error_code, 0);
  EXPECT_EQ(file.http_code, 200);
  EXPECT_EQ(std::filesystem::file_size(sysroot.Host("C:\\dl\\big.bin")), kMaxBodyInMemory + 1);
}

TEST(WinHttpClient, TimeLimitsFollowTheTimingScale) {
  TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.01}});  // 30 s receive limit -> 0.3 s
  FakeGateway gateway(sysroot, {{"/hang", {{"hang", true}}}});
  auto start = std::chrono::steady_clock::now();
  // The target is never created. What matters is that three timed-out attempts at the scaled limit
  // end well under 10 s.
  HttpResponse r = WinHttpDownload(gateway.Url("/hang"), "C:\\never.bin", nullptr);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(gateway.Requests().size(), 3u);
}

}  // namespace
}  // namespace network

namespace network {
namespace {

// The body goes into "<file>.part" and takes the file's name only once
// whole: a body that broke off leaves neither.
TEST(WinHttpDownload, ABodyThatBreaksOffNeverLiesUnderTheFileName) {
  TestSysroot sysroot;
  const fs::path www = sysroot.path() / "www";
  fs::create_directories(www);
  std::ofstream(www / "pkg.bin", std::ios::binary) << std::string(200000, 'p');
  testing_support::MisbehavingServer server(www, 60);
  ASSERT_TRUE(server.ok());
  fs::create_directories(sysroot.Host("C:\\dl"));
  const fs::path target = sysroot.Host("C:\\dl\\pkg.bin");
  const fs::path partial = target.string() + ".part";
  HttpResponse r;
  // The stalling server sends 1000 bytes, then nothing.
  std::thread download([&] {
    // Short timeouts let the stall end the transfer in seconds. The thread lets the test watch the
    // .part file appear while the download is still running.
    r = WinHttpDownload(server.Url("stall", "pkg.bin"), "C:\\dl\\pkg.bin", nullptr, HttpTimeouts{0, 2000, 1500, 1500});
  });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::exists(partial); }, 10s));
  // While the body is still coming in, only the .part file exists.
  EXPECT_FALSE(fs::exists(target));
  download.join();
  EXPECT_EQ(r.http_code, 200);
  // The status arrived before the stall, so 200 is kept beside the timeout error.
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(fs::exists(target));
  // A failed download removes its .part file as well.
  EXPECT_FALSE(fs::exists(partial));

  HttpResponse whole = WinHttpDownload(server.Url("file", "pkg.bin"), "C:\\dl\\pkg.bin", nullptr);
  EXPECT_EQ(whole.http_code, 200);
  EXPECT_EQ(whole.error_code, 0);
  EXPECT_EQ(fs::file_size(target), 200000u);
  // A whole body is renamed onto the target, leaving no .part file behind.
  EXPECT_FALSE(fs::exists(partial));
}

// A full folder gives the system's reason and no file; a server that never
// answers gives no status at all (none is made up) and the transfer error.
TEST(WinHttpDownload, FailuresCarryTheirReasonAndNoMadeUpStatus) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/pkg", {{"status", 200}, {"body", std::string(1 << 20, 'd')}}}});
  // A 64 KiB tmpfs is mounted over C:\dl, so the 1 MiB body cannot fit.
  testing_support::TmpfsMount disk(sysroot.Host("C:\\dl"), 64 * 1024);
  ASSERT_TRUE(disk.ok());
  HttpResponse full = WinHttpDownload(gateway.Url("/pkg"), "C:\\dl\\pkg.bin", nullptr);
  EXPECT_EQ(full.http_code, 200);
  EXPECT_EQ(full.error_code, ENOSPC);
  // error_text holds the system's message for the error number.
  EXPECT_EQ(full.error_text, "No space left on device");
  EXPECT_TRUE(RequestFailed(full));
  EXPECT_FALSE(fs::exists(sysroot.Host("C:\\dl\\pkg.bin")));
  EXPECT_FALSE(fs::exists(sysroot.Host("C:\\dl\\pkg.bin.part")));

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::FreePort()) + "/pkg";
  HttpResponse none = WinHttpDownload(closed, "C:\\dl\\other.bin", nullptr);
  EXPECT_EQ(none.http_code, 0);
  // Nothing listens on the free port, so the connect fails before any status exists.
  EXPECT_EQ(none.error_code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(none.error_text.empty());
  EXPECT_TRUE(RequestFailed(none));
}

}  // namespace
}  // namespace network
