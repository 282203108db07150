/*
 * Exercises the curl request functions against a local FakeGateway that records what reaches it.
 * Each test checks both the HttpResponse handed back and the cgi_monitor event each request
 * reports. They cover error statuses and the clipping of reported bodies, time limits, how the
 * configured CA file is read, which protocols and redirects are followed, downloads into files,
 * the multipart upload, process exit while transfers run, the memory limit on reply bodies, and
 * the inheritance of connections. Each test builds its own TestSysroot first, since settings,
 * files and the gateway live under it.
 */
#include "network/http_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "network/cgi_monitor.h"
#include "support/fake_gateway_fixture.h"
#include "support/holding_listener.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "telemetry/reporter.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;

// Picks the cgi_monitor events out of the reporter's recent ones, in order; the exact counts
// asserted below assume the list holds only this test's events.
std::vector<velmars_report::ParamMap> CgiEvents() {
  std::vector<velmars_report::ParamMap> out;
  for (const auto& e : velmars_report::Reporter::GetInstance().RecentEvents()) {
    if (e.name == "cgi_monitor") out.push_back(e.params);
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 404 is no transport error, so error_code stays 0 and the page is kept. The event still marks
// the request failed with result -1 and carries the method, request body, status, error code and
// reply page.
TEST(CurlPost, ErrorStatusKeepsThePageAndReportsAFailure) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/missing", {{"status", 404}, {"body", "<html>gone</html>"}}}});
  HttpResponse r = CurlPost(gateway.Url("/missing"), nullptr, "{\"a\":1}", 0, 0);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "<html>gone</html>");
  EXPECT_NE(r.header.find("HTTP/1.1 404"), std::string::npos);
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["cgi_request_result"], "-1");
  EXPECT_EQ(events[0]["cgi_request_method"], "Post");
  EXPECT_EQ(events[0]["cgi_request_body"], "{\"a\":1}");
  EXPECT_EQ(events[0]["cgi_request_http_code"], "404");
  EXPECT_EQ(events[0]["cgi_request_error_code"], "0");
  EXPECT_EQ(events[0]["cgi_request_response_body"], "<html>gone</html>");
  EXPECT_EQ(events[0]["type"], "1");
  EXPECT_EQ(events[0]["count"], "1");
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(FakeGateway::Body(requests[0]), "{\"a\":1}");
}

// A success event holds six parameters and no bodies; count climbs across events, 1 then 2, so it
// is not reset between requests.
TEST(CurlPost, SuccessReportsOnlyTheShortParametersAndCountsUp) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/ok", {{"status", 200}, {"body", "fine"}}}});
  HttpResponse first = CurlPost(gateway.Url("/ok"), nullptr, "x", 2000, 2000);
  HttpResponse second = CurlPost(gateway.Url("/ok"), nullptr, "", 0, 0);
  EXPECT_EQ(first.body, "fine");
  EXPECT_EQ(second.http_code, 200);
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["count"], "1");
  EXPECT_EQ(events[1]["count"], "2");
  EXPECT_EQ(events[0]["cgi_request_result"], "0");
  EXPECT_EQ(events[0].count("cgi_request_body"), 0u);
  EXPECT_EQ(events[0].size(), 6u);
}

// The caller gets the 100000-byte page whole. The event clips both the 50000-byte request body and
// the page below 5000 characters and notes the full size, as in [50000 bytes].
TEST(CurlPost, LargeBodiesAreClippedInTheEvent) {
  TestSysroot sysroot;
  std::string page(100000, 'p');
  FakeGateway gateway(sysroot, {{"/big", {{"status", 500}, {"body", page}}}});
  std::string body(50000, 'b');
  HttpResponse r = CurlPost(gateway.Url("/big"), nullptr, body, 0, 0);
  EXPECT_EQ(r.body, page);  // the caller still gets everything
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LT(events[0]["cgi_request_body"].size(), 5000u);
  EXPECT_LT(events[0]["cgi_request_response_body"].size(), 5000u);
  EXPECT_NE(events[0]["cgi_request_body"].find("[50000 bytes]"), std::string::npos);
}

TEST(CurlPost, TimeLimitsEndASlowRequest) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/slow", {{"delay", 3.0}, {"body", "late"}}}});
  // Both time arguments at 500 ms against a 3 s delay end the request before any status line
  // arrives, so http_code stays 0.
  HttpResponse r = CurlPost(gateway.Url("/slow"), nullptr, "{}", 500, 500);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.http_code, 0);
}

TEST(CurlPost, AServerThatNeverAnswersDoesNotHangTheCaller) {
  TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.02}});  // idle minute -> 1.2 s
  FakeGateway gateway(sysroot, {{"/hang", {{"hang", true}}}});
  auto start = std::chrono::steady_clock::now();
  // The gateway never answers; the scaled idle limit ends the request, and 30 s bounds the wait.
  HttpResponse r = CurlPost(gateway.Url("/hang"), nullptr, "{}", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(CurlPost, ACertificateTheCaFileDoesNotVouchForIsRefused) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/ok", {{"status", 200}, {"body", "fine"}}}});
  // A second, unrelated authority in the CA file.
  auto other = testing_support::MakeTestCertificates(sysroot.path() / "other-ca", "Other Test CA");
  sysroot.WriteJson("settings.json", {{"ca_file", other.ca_cert.string()}, {"gateway_host", gateway.host()}});
  // Verification fails during the handshake, so the gateway records no request and no body comes
  // back.
  HttpResponse r = CurlPost(gateway.Url("/ok"), nullptr, "{}", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(gateway.Requests().empty());
}

// The CA file is read without waiting on whatever stands at its name; one
// that cannot be read vouches for nothing, so the request fails before it
// is sent. A link to the right file is the machine's own choice and works.
TEST(CurlPost, ACaFileIsReadWithoutWaitingOnIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& real)> make;
    bool trusted;
  } cases[] = {
      {"link to the CA", [](const auto& at, const auto& real) { std::filesystem::create_symlink(real, at); }, true},
      {"fifo", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"folder", [](const auto& at, const auto&) { std::filesystem::create_directory(at); }, false},
      {"missing", [](const auto&, const auto&) {}, false},
      {"empty", [](const auto& at, const auto&) { std::ofstream(at).flush(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSysroot sysroot;
    FakeGateway gateway(sysroot, {{"/ok", {{"status", 200}, {"body", "fine"}}}});
    const std::filesystem::path at = sysroot.path() / "ca-in-place.pem";
    // make puts the object at the path; only the link case uses the gateway's real CA file.
    c.make(at, gateway.certificates().ca_cert);
    sysroot.MergeJson("settings.json", {{"ca_file", at.string()}});
    HttpResponse r = CurlPost(gateway.Url("/ok"), nullptr, "{}", 0, 0);
    // c.trusted decides the outcome: either success with one request, or a failure before anything
    // reaches the gateway.
    if (c.trusted) {
      EXPECT_EQ(r.error_code, 0);
      EXPECT_EQ(r.body, "fine");
      EXPECT_EQ(gateway.Requests().size(), 1u);
    } else {
      EXPECT_NE(r.error_code, 0);
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(gateway.Requests().empty());
    }
  }
}

TEST(CurlPost, WithoutACaFileTheTestCaIsNotTrusted) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/ok", {{"status", 200}}}}, {.tls = true, .point_settings = false});
  // With point_settings off, no CA file is set, and the request is refused as unverified.
  HttpResponse r = CurlPost(gateway.Url("/ok"), nullptr, "{}", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(CurlPost, OnlyHttpAndHttpsAreAllowed) {
  TestSysroot sysroot;
  sysroot.WriteFile("secret.txt", "secret");
  // A file URL is refused outright, and a 302 that points at one fails too, with none of the
  // file's content in the body.
  HttpResponse r = CurlPost("file://" + (sysroot.path() / "secret.txt").string(), nullptr, "", 0, 0);
  EXPECT_EQ(r.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(r.body.empty());

  FakeGateway gateway(sysroot, {{"/jump",
                                 {{"status", 302},
                                  {"headers", {{"Location", "file://" + (sysroot.path() / "secret.txt").string()}}}}}});
  HttpResponse redirected = CurlPost(gateway.Url("/jump"), nullptr, "", 0, 0);
  EXPECT_NE(redirected.error_code, 0);
  EXPECT_EQ(redirected.body.find("secret"), std::string::npos);
}

TEST(CurlDownload, IntoAMissingFolderFailsWithoutARequest) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/img", {{"status", 200}, {"body", "PNG"}}}});
  // The target file is opened before the transfer, so a missing folder returns errno ENOENT as
  // error_code, with no request and no event.
  HttpResponse r = CurlDownload(gateway.Url("/img"), "C:\\no\\such\\folder\\a.png");
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(CgiEvents().empty());
  EXPECT_TRUE(gateway.Requests().empty());
}

TEST(CurlDownload, WritesTheBodyAndDoesNotFollowRedirects) {
  TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  FakeGateway gateway(sysroot, {{"/img", {{"status", 200}, {"body", std::string(30000, 'i')}}},
                                {"/moved", {{"status", 302}, {"headers", {{"Location", "/img"}}}, {"body", "moved here"}}}});
  HttpResponse ok = CurlDownload(gateway.Url("/img"), "C:\\dl\\a.png");
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  // Downloads stream into the file, so the response body stays empty; the 302 is not followed, and
  // its own page lands in the file.
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(ReadFile(sysroot.Host("C:\\dl\\a.png")), std::string(30000, 'i'));

  HttpResponse moved = CurlDownload(gateway.Url("/moved"), "C:\\dl\\b.png");
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_EQ(ReadFile(sysroot.Host("C:\\dl\\b.png")), "moved here");
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["cgi_request_method"], "Download");
  EXPECT_EQ(events[1]["cgi_request_result"], "0");  // a 3xx is no failure
}

// A process may end while detached transfers still run (a diagnosis
// upload, a picture download): its exit must not tear libcurl or OpenSSL
// down under them.
TEST(CurlDownloadDeathTest, ExitWhileTransfersRunEndsCleanly) {
  // Forked children: a re-executed one would start a gateway of its own
  // that outlives it.
  GTEST_FLAG_SET(death_test_style, "fast");
  TestSysroot sysroot;
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  FakeGateway gateway(sysroot, {{"/img", {{"status", 200}, {"body", std::string(100000, 'i')}}}});
  const std::string url = gateway.Url("/img");
  // Six detached threads download in loops while the process calls exit after 800 ms; a crash in
  // teardown would change the exit status from 0.
  auto run = [&] {
    for (int i = 0; i < 6; ++i) {
      std::thread([url, i] {
        for (;;) CurlDownload(url, "C:\\dl\\" + std::to_string(i) + ".png");
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::exit(0);
  };
  // Five rounds, since the timing of the exit against the transfers differs from run to run.
  for (int round = 0; round < 5; ++round) EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << round;
}

TEST(CurlUploadFile, SendsTheFormAndReportsOnlyTheFileNameAndSize) {
  TestSysroot sysroot;
  std::string content(20000, 'z');
  sysroot.WriteFile("drives/c/diag.zip", content);
  FakeGateway gateway(sysroot, {{"/upload", {{"status", 500}, {"body", "busy"}}}});
  HttpResponse r = CurlUploadFile(gateway.Url("/upload"), "C:\\diag.zip");
  EXPECT_EQ(r.http_code, 500);
  // The upload keeps no reply body. The form carries cache-control and content-type fields named
  // with a trailing colon, and the file goes as a part named file with filename data.
  EXPECT_TRUE(r.body.empty());
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string body = FakeGateway::Body(requests[0]);
  EXPECT_NE(body.find("name=\"cache-control:\"\r\n\r\nno-cache"), std::string::npos);
  EXPECT_NE(body.find("name=\"content-type:\"\r\n\r\nmultipart/form-data"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"data\""), std::string::npos);
  EXPECT_NE(body.find(content), std::string::npos);
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["cgi_request_body"], "file diag.zip (20000 bytes)");
}

TEST(CurlUploadFile, AnUnreadableFileGoesAsAnEmptyPart) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/upload", {{"status", 403}}}});
  // A missing file is no error: the form still goes out with an empty part, the 403 arrives with
  // error_code 0, and the event body is empty.
  HttpResponse r = CurlUploadFile(gateway.Url("/upload"), "C:\\missing.zip");
  EXPECT_EQ(r.http_code, 403);
  EXPECT_EQ(r.error_code, 0);
  std::string body = FakeGateway::Body(gateway.Requests().at(0));
  EXPECT_NE(body.find("filename=\"data\""), std::string::npos);
  auto events = CgiEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["cgi_request_body"], "");
}

}  // namespace
}  // namespace network

namespace network {
namespace {

// A request that starts at https never continues over plain http: the
// signed gateway request would otherwise reach anyone on the path.
TEST(CurlPost, RefusesARedirectFromHttpsDownToHttp) {
  TestSysroot sysroot;
  FakeGateway plain(sysroot, {{"default", {{"status", 200}, {"body", "plain"}}}},
                    {.tls = false, .point_settings = false, .name = "plain"});
  FakeGateway secure(sysroot, {{"/down", {{"status", 307}, {"headers", {{"Location", plain.Url("/land")}}}}},
                               {"/up", {{"status", 307}, {"headers", {{"Location", "/land"}}}}},
                               {"/land", {{"status", 200}, {"body", "secure"}}}});
  // The redirect from https to plain http fails with CURLE_UNSUPPORTED_PROTOCOL before the plain
  // server sees any request; a redirect that stays on https is still followed.
  HttpResponse down = CurlPost(secure.Url("/down"), nullptr, "{\"machine\":1}", 0, 0);
  EXPECT_EQ(down.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_NE(down.body, "plain");
  EXPECT_TRUE(plain.Requests().empty());

  HttpResponse within = CurlPost(secure.Url("/up"), nullptr, "{}", 0, 0);
  EXPECT_EQ(within.error_code, 0);
  EXPECT_EQ(within.body, "secure");
}

TEST(CurlPost, PlainHttpAndItsRedirectsStayAllowed) {
  TestSysroot sysroot;
  FakeGateway other(sysroot, {{"/land", {{"status", 200}, {"body", "landed"}}}},
                    {.tls = false, .point_settings = false, .name = "other"});
  FakeGateway plain(sysroot, {{"/jump", {{"status", 307}, {"headers", {{"Location", other.Url("/land")}}}}}},
                    {.tls = false, .point_settings = false, .name = "plain"});
  // A request that starts over plain http may follow a redirect to another plain http server.
  HttpResponse r = CurlPost(plain.Url("/jump"), nullptr, "{}", 0, 0);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "landed");
}

// Reply bodies kept in memory stop at 16 MiB: a longer one fails the request
// and hands on nothing; one of exactly the limit still arrives whole.
TEST(CurlPost, ReplyBodiesPastTheMemoryLimitFailTheRequest) {
  TestSysroot sysroot;
  const std::filesystem::path at_limit = sysroot.path() / "at_limit.bin";
  const std::filesystem::path past_limit = sysroot.path() / "past_limit.bin";
  std::ofstream(at_limit, std::ios::binary) << std::string(kMaxBodyInMemory, 'a');
  std::ofstream(past_limit, std::ios::binary) << std::string(kMaxBodyInMemory + 1, 'b');
  FakeGateway gateway(sysroot, {{"/at", {{"file", at_limit.string()}}}, {"/past", {{"file", past_limit.string()}}}});
  // One byte past kMaxBodyInMemory fails with CURLE_WRITE_ERROR and leaves the body empty; exactly
  // kMaxBodyInMemory bytes arrive whole.
  HttpResponse past = CurlPost(gateway.Url("/past"), nullptr, "{}", 0, 0);
  EXPECT_EQ(past.error_code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(past.body.empty());
  EXPECT_TRUE(RequestFailed(past));
  HttpResponse at = CurlPost(gateway.Url("/at"), nullptr, "{}", 0, 0);
  EXPECT_EQ(at.error_code, 0);
  EXPECT_EQ(at.body.size(), kMaxBodyInMemory);

  // Files are streamed, not kept: a download past the memory limit is whole
  // on disk when its own cap allows it.
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  // The cap argument equals the file size, so the whole file fits.
  HttpResponse file = CurlDownload(gateway.Url("/past"), "C:\\dl\\big.bin", kMaxBodyInMemory + 1);
  EXPECT_EQ(file.error_code, 0);
  EXPECT_EQ(std::filesystem::file_size(sysroot.Host("C:\\dl\\big.bin")), kMaxBodyInMemory + 1);
}

}  // namespace
}  // namespace network

namespace network {
namespace {

// A program started while a request waits for its answer (a setup, the store
// client) must not inherit the request's connection.
TEST(CurlPost, ConnectionIsNotInheritedByPrograms) {
  TestSysroot sysroot;
  // At 0.05 the idle minute becomes 3 s, so the held request ends soon after the check.
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.05}});
  testing_support::HoldingListener server;
  ASSERT_GT(server.port(), 0);
  // The request runs on its own thread; once the listener has accepted, the connection exists and
  // the process's sockets are inspected.
  std::thread request([&] { CurlPost(server.Url("/v3/zwyz_client_update"), nullptr, "{}", 0, 0); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server.accepted() > 0; }, std::chrono::seconds(20)));
  int total = 0;
  EXPECT_EQ(testing_support::InheritableTcpSockets(&total), std::vector<std::string>{});
  EXPECT_GT(total, 0);  // the transfer's connection is there to be looked at
  request.join();
}

}  // namespace
}  // namespace network
