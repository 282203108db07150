/*
 * Checks how gateway requests are signed and addressed. GatewayNonce and MakeGatewayHeaders are
 * tested as pure functions of their inputs, CurlGatewayPost is tested against a recording
 * FakeGateway, and GatewayUrl is tested against settings and a registry flag. Each signature is
 * recomputed with the openssl command, so the check does not rest on the hashing code under test.
 */
#include "network/gateway_headers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/product_env.h"
#include "network/gateway_identity.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

using testing_support::FakeGateway;
using testing_support::TestSysroot;

// MD5 by the openssl command, lower-case hex.
std::string OpensslMd5(const std::string& input) {
  std::string out;
  // The -r form prints the digest first, so its first 32 characters are the lower-case hex; the
  // input is handed to the program rather than put on its command line.
  EXPECT_EQ(testing_support::RunProgram({"openssl", "dgst", "-md5", "-r"}, &out, input), 0);
  return out.substr(0, 32);
}

TEST(GatewayNonce, FollowsTheClassicRuntimeGeneratorSeededPerSecond) {
  // srand(1); rand() is 41 on the Windows runtime; srand(0) gives 38.
  EXPECT_EQ(GatewayNonce(1), 100041);
  EXPECT_EQ(GatewayNonce(0), 100038);
  // The largest seed is past the 32-bit signed range; the nonce must still fall within 100000 to
  // 132767, a span of 32767, and repeat for the same second.
  for (int64_t seed : {int64_t{1700000000}, int64_t{1765500000}, int64_t{4102444800}}) {
    int32_t nonce = GatewayNonce(seed);
    EXPECT_GE(nonce, 100000);
    EXPECT_LE(nonce, 132767);
    EXPECT_EQ(nonce, GatewayNonce(seed));  // same second, same nonce
  }
}

TEST(MakeGatewayHeaders, SignsBodyTimestampKeyAndNonce) {
  // The inputs are a millisecond timestamp, its second as the nonce seed, and two 32-digit hex
  // strings for the machine id and the signing key.
  GatewayHeaderInputs in{1765500000123, 1765500000, "0123456789abcdef0123456789abcdef",
                         "5f1c3a9e7b2d4c6a8e0f1b3d5c7a9e2f"};
  struct Case {
    std::string body;
  } cases[] = {{"{\"a\":1}"}, {""}, {std::string(5000, 'x')}};
  for (const auto& c : cases) {
    GatewayHeaders h = MakeGatewayHeaders(c.body, in);
    std::string nonce = std::to_string(GatewayNonce(in.seed_seconds));
    // The signature is the MD5 of body, millisecond timestamp, key and nonce joined in that order,
    // and an empty body simply leaves out the first part. The map keys carry the trailing colon
    // and space of the header line.
    EXPECT_EQ(h["Ual-Access-Signature: "], OpensslMd5(c.body + "1765500000123" + in.signing_key + nonce));
    EXPECT_EQ(h["Ual-Access-Nonce: "], nonce);
    EXPECT_EQ(h["Ual-Access-Timestamp: "], "1765500000123");
    EXPECT_EQ(h["Ual-Access-Requestid: "], in.machine_id + "-1765500000123");
    EXPECT_EQ(h["Ual-Access-Guid: "], in.machine_id);
    EXPECT_EQ(h["Ual-Access-Businessid: "], "zwyz");
    EXPECT_EQ(h["Content-Type: "], "application/json");
  }
  // Another millisecond in the same second: same nonce, new signature.
  GatewayHeaderInputs later = in;
  later.timestamp_ms += 7;
  EXPECT_EQ(MakeGatewayHeaders("{}", later)["Ual-Access-Nonce: "], MakeGatewayHeaders("{}", in)["Ual-Access-Nonce: "]);
  EXPECT_NE(MakeGatewayHeaders("{}", later)["Ual-Access-Signature: "],
            MakeGatewayHeaders("{}", in)["Ual-Access-Signature: "]);
}

TEST(CurlGatewayPost, SendsTheSevenHeadersInOrderWithAVerifiableSignature) {
  TestSysroot sysroot;
  FakeGateway gateway(sysroot, {{"/v3/zwyz_recall", {{"status", 200}, {"body", "{}"}}}});
  const std::string body = "{\"b\":[1,2],\"k\":\"v\"}";
  HttpResponse r = CurlGatewayPost(GatewayUrl("/v3/zwyz_recall"), body, 0, 0);
  ASSERT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v3/zwyz_recall");
  EXPECT_EQ(FakeGateway::Body(requests[0]), body);
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& pair : requests[0]["headers"]) {
    std::string name = pair[0];
    // Only Content-Type and the Ual-Access- headers are kept for the order check, since the
    // transfer adds headers of its own; values keeps every header.
    if (name == "Content-Type" || name.rfind("Ual-Access-", 0) == 0) names.push_back(name);
    values[name] = pair[1];
  }
  // The seven arrive sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Ual-Access-Businessid", "Ual-Access-Guid",
                                             "Ual-Access-Nonce", "Ual-Access-Requestid", "Ual-Access-Signature",
                                             "Ual-Access-Timestamp"}));
  int nonce = std::stoi(values["Ual-Access-Nonce"]);
  EXPECT_GE(nonce, 100000);
  EXPECT_LE(nonce, 132767);
  // The key is read from the settings, as the request itself must have used it.
  std::string key = platform::GetSettings().gateway_signing_key;
  EXPECT_EQ(values["Ual-Access-Signature"],
            OpensslMd5(body + values["Ual-Access-Timestamp"] + key + values["Ual-Access-Nonce"]));
  EXPECT_EQ(values["Ual-Access-Requestid"], values["Ual-Access-Guid"] + "-" + values["Ual-Access-Timestamp"]);
  EXPECT_EQ(values["Content-Type"], "application/json");
}

// Stores the value as an 8-byte QWORD in host byte order under the product's key.
void WriteQword(platform::reg::Root root, uint64_t value) {
  const char* key = "SOFTWARE\\Corvane\\PlayHarbor";
  ASSERT_EQ(platform::reg::CreateKey(root, key), platform::reg::kSuccess);
  std::string data(8, '\0');
  std::memcpy(data.data(), &value, 8);
  ASSERT_EQ(platform::reg::SetValue(root, key, "api_debug_mode", platform::reg::kRegQword, data),
            platform::reg::kSuccess);
}

TEST(GatewayUrl, ChoosesTheTestHostInApiDebugMode) {
  TestSysroot sysroot;
  ProductEnv::Instance().Init("PlayHarbor");
  sysroot.WriteJson("settings.json", {{"gateway_host", "prod.example:443"}, {"gateway_test_host", "test.example"}});
  EXPECT_EQ(GatewayUrl("/v3/zwyz_recall"), "https://prod.example:443/v3/zwyz_recall");
  // A set flag under either root selects the test host; the last lines show the current user's 1
  // winning over the machine's 0.
  WriteQword(platform::reg::Root::kLocalMachine, 1);
  EXPECT_EQ(GatewayUrl("/v3/zwyz_recall"), "https://test.example/v3/zwyz_recall");
  WriteQword(platform::reg::Root::kCurrentUser, 1);
  WriteQword(platform::reg::Root::kLocalMachine, 0);
  EXPECT_EQ(GatewayUrl("/x"), "https://test.example/x");
}

}  // namespace
}  // namespace network
