// Every request function against a local HTTPS server that misbehaves on
// purpose: each ends with its failure code within its limits, keeps no more
// than its caps in memory or on disk, and never crashes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "network/gateway_headers.h"
#include "network/http_request.h"
#include "network/response_headers.h"
#include "network/winhttp_client.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;
using namespace std::chrono_literals;

// A picture cap of the size the install window uses, small enough to test.
constexpr uint64_t kPictureCap = 256 * 1024;

enum class Call { kCurlPost, kGatewayPost, kWinHttpGatewayPost, kCurlDownload, kWinHttpDownload, kUpload };

struct HostileCase {
  std::string name;
  nlohmann::json reply;
  Call call;
  int32_t error_code;
  // Limits shrink with it. A case about a size cap keeps them whole, so
  // that only the cap can end the request on a slow machine; a case about
  // a time limit lowers them.
  double timing_scale = 1.0;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string Repeated(char c, size_t n) { return std::string(n, c); }

nlohmann::json ManyHeaders() {
  nlohmann::json headers = nlohmann::json::object();
  for (int i = 0; i < 80; ++i) headers["X-Filler-" + std::to_string(i)] = Repeated('h', 1000);
  return headers;
}

std::vector<HostileCase> Cases() {
  const nlohmann::json charset_bomb = {{"status", 200},
                                       {"headers", {{"Content-Type", "text/plain; charset=" + Repeated('a', 40000)}}},
                                       {"body", "{}"}};
  const nlohmann::json length_bomb = {
      {"status", 200}, {"headers", {{"X-Length", "Content-Length: " + Repeated('9', 40000)}}}, {"body", "{}"}};
  const nlohmann::json many_headers = {{"status", 200}, {"headers", ManyHeaders()}, {"body", "{}"}};
  const nlohmann::json trickle = {{"status", 200}, {"body", Repeated('t', 400)}, {"trickle", 0.3}};
  const nlohmann::json endless = {{"status", 200}, {"endless", true}};
  const nlohmann::json too_large = {{"status", 200}, {"body", Repeated('p', 1024)}, {"repeat", 1024 * 20}};
  const nlohmann::json announced_picture = {{"status", 200}, {"body", Repeated('p', 1024)}, {"repeat", 1024}};
  return {
      {"HeaderBombCurlPost", charset_bomb, Call::kCurlPost, CURLE_WRITE_ERROR},
      {"HeaderBombWinHttpGatewayPost", charset_bomb, Call::kWinHttpGatewayPost, CURLE_WRITE_ERROR},
      {"LengthBombWinHttpDownload", length_bomb, Call::kWinHttpDownload, CURLE_WRITE_ERROR},
      {"HeaderBlockCurlDownload", many_headers, Call::kCurlDownload, CURLE_WRITE_ERROR},
      {"HeaderBlockWinHttpGatewayPost", many_headers, Call::kWinHttpGatewayPost, CURLE_WRITE_ERROR},
      {"TrickleGatewayPost", trickle, Call::kGatewayPost, CURLE_OPERATION_TIMEDOUT, 0.01},
      {"TrickleWinHttpGatewayPost", trickle, Call::kWinHttpGatewayPost, CURLE_OPERATION_TIMEDOUT, 0.01},
      {"TricklePicture", trickle, Call::kCurlDownload, CURLE_OPERATION_TIMEDOUT, 0.01},
      {"TrickleWinHttpPicture", trickle, Call::kWinHttpDownload, CURLE_OPERATION_TIMEDOUT, 0.01},
      {"TrickleUploadReply", trickle, Call::kUpload, CURLE_OPERATION_TIMEDOUT, 0.01},
      {"EndlessGatewayPost", endless, Call::kGatewayPost, CURLE_WRITE_ERROR},
      {"EndlessWinHttpGatewayPost", endless, Call::kWinHttpGatewayPost, CURLE_WRITE_ERROR},
      {"EndlessPicture", endless, Call::kCurlDownload, CURLE_FILESIZE_EXCEEDED},
      {"EndlessWinHttpPicture", endless, Call::kWinHttpDownload, CURLE_FILESIZE_EXCEEDED},
      {"TooLargeGatewayPost", too_large, Call::kGatewayPost, CURLE_WRITE_ERROR},
      {"OversizedPicture", announced_picture, Call::kCurlDownload, CURLE_FILESIZE_EXCEEDED},
      {"OversizedWinHttpPicture", announced_picture, Call::kWinHttpDownload, CURLE_FILESIZE_EXCEEDED},
  };
}

// Where the download calls write.
constexpr char kPictureFile[] = "C:\\dl\\picture.png";

// Makes one request of `call` to `url`: downloads go to kPictureFile, the
// upload sends a small file.
HttpResponse CallOnce(Call call, const std::string& url, const TestSysroot& sysroot) {
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  const std::filesystem::path upload = sysroot.path() / "upload.zip";
  std::ofstream(upload) << "archive";
  switch (call) {
    case Call::kCurlPost: return CurlPost(url, nullptr, "{}", 0, 0);
    case Call::kGatewayPost: return CurlGatewayPost(url, "{}", 0, 0);
    case Call::kWinHttpGatewayPost: return WinHttpGatewayPost(url, "{}");
    case Call::kCurlDownload: return CurlDownload(url, kPictureFile, kPictureCap);
    case Call::kWinHttpDownload:
      return WinHttpDownload(url, kPictureFile, nullptr, std::nullopt, SmallFileDownload(kPictureCap));
    case Call::kUpload: return CurlUploadFile(url, upload.string());
  }
  return {};
}

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, EndsWithItsFailureWithinItsLimits) {
  const HostileCase& c = GetParam();
  TestSysroot sysroot;
  // Limits at 0.01: a minute idle -> 0.6 s; deadlines and low-speed
  // windows at their floors (3 s, 1 s).
  sysroot.WriteJson("settings.json", {{"timing_scale", c.timing_scale}});
  FakeGateway gateway(sysroot, {{"/hostile", c.reply}});

  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = CallOnce(c.call, gateway.Url("/hostile"), sysroot);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.error_code, c.error_code) << "http " << r.http_code;
  EXPECT_TRUE(RequestFailed(r));
  // Generous for a loaded machine; the unguarded requests took minutes or
  // never ended.
  EXPECT_LT(took, 30s);
  EXPECT_LE(r.body.size(), kMaxBodyInMemory);
  EXPECT_LE(r.header.size(), kMaxHeaderBlock);
  std::error_code ec;
  const uintmax_t written = std::filesystem::file_size(sysroot.Host(kPictureFile), ec);
  if (!ec) {
    EXPECT_LE(written, kPictureCap);
  }
  if (c.reply.contains("repeat") && (c.call == Call::kCurlDownload || c.call == Call::kWinHttpDownload)) {
    EXPECT_TRUE(ec || written == 0) << "an announced size past the cap writes nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileServerTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

struct SelfRedirectCase {
  std::string name;
  Call call;
  int32_t error_code;
  size_t requests;  // at the server
};

void PrintTo(const SelfRedirectCase& c, std::ostream* os) { *os << c.name; }

class SelfRedirectTest : public ::testing::TestWithParam<SelfRedirectCase> {};

// A path that answers every request with a 307 to itself: a request that
// follows redirects sends the first request and 10 redirected ones, then
// ends with CURLE_TOO_MANY_REDIRECTS; one that does not follow them sends
// one and keeps the 307.
TEST_P(SelfRedirectTest, EndsAfterTenRedirects) {
  const SelfRedirectCase& c = GetParam();
  TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.01}});
  FakeGateway gateway(sysroot, {{"/self", {{"status", 307}, {"headers", {{"Location", "/self"}}}, {"body", "again"}}}});

  const HttpResponse r = CallOnce(c.call, gateway.Url("/self"), sysroot);
  EXPECT_EQ(r.error_code, c.error_code) << "http " << r.http_code;
  EXPECT_EQ(r.http_code, 307);
  EXPECT_EQ(gateway.Requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfRedirectTest,
    ::testing::Values(SelfRedirectCase{"CurlPost", Call::kCurlPost, CURLE_TOO_MANY_REDIRECTS, 11},
                      SelfRedirectCase{"GatewayPost", Call::kGatewayPost, CURLE_TOO_MANY_REDIRECTS, 11},
                      SelfRedirectCase{"WinHttpGatewayPost", Call::kWinHttpGatewayPost, CURLE_TOO_MANY_REDIRECTS, 11},
                      SelfRedirectCase{"WinHttpDownload", Call::kWinHttpDownload, CURLE_TOO_MANY_REDIRECTS, 11},
                      SelfRedirectCase{"CurlDownloadDoesNotFollow", Call::kCurlDownload, CURLE_OK, 1},
                      SelfRedirectCase{"UploadDoesNotFollow", Call::kUpload, CURLE_OK, 1}),
    [](const ::testing::TestParamInfo<SelfRedirectCase>& info) { return info.param.name; });

// Sound replies of the same servers still pass: the limits leave room.
TEST(HostileServerLimits, SoundRepliesStillPass) {
  TestSysroot sysroot;
  // Idle 3 s, deadlines 3 s, low-speed windows 1 s.
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.05}});
  const std::string picture = Repeated('p', static_cast<size_t>(kPictureCap));
  FakeGateway gateway(sysroot, {{"/picture", {{"status", 200}, {"body", picture}}},
                                {"/slowish", {{"status", 200}, {"body", "{\"code\":0}"}, {"delay", 2.0}}},
                                {"/headers", {{"status", 200}, {"headers", {{"X-Long", Repeated('h', 8000)}}},
                                              {"body", "ok"}}}});
  std::filesystem::create_directories(sysroot.Host("C:\\dl"));
  HttpResponse exact = CurlDownload(gateway.Url("/picture"), "C:\\dl\\a.png", kPictureCap);
  EXPECT_EQ(exact.error_code, 0);
  EXPECT_EQ(std::filesystem::file_size(sysroot.Host("C:\\dl\\a.png")), kPictureCap);
  HttpResponse fallback =
      WinHttpDownload(gateway.Url("/picture"), "C:\\dl\\b.png", nullptr, std::nullopt, SmallFileDownload(kPictureCap));
  EXPECT_EQ(fallback.error_code, 0);
  EXPECT_EQ(std::filesystem::file_size(sysroot.Host("C:\\dl\\b.png")), kPictureCap);
  // A server that thinks for 2 s, twice the low-speed window: waiting for
  // the answer is the idle limit's business, not the low-speed limit's.
  HttpResponse slow = CurlGatewayPost(gateway.Url("/slowish"), "{}", 0, 0);
  EXPECT_EQ(slow.error_code, 0);
  EXPECT_EQ(slow.body, "{\"code\":0}");
  HttpResponse headers = CurlPost(gateway.Url("/headers"), nullptr, "{}", 0, 0);
  EXPECT_EQ(headers.error_code, 0);
  HttpResponse winhttp_headers = WinHttpGatewayPost(gateway.Url("/headers"), "{}");
  EXPECT_EQ(winhttp_headers.error_code, 0);
  EXPECT_EQ(winhttp_headers.body, "ok");
}

}  // namespace
}  // namespace network
