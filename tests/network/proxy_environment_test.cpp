#include "network/proxy_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace network {
namespace {

TEST(CaptureAndClearProxyEnvironment, KeepsTheValuesAndEmptiesTheVariables) {
  ::setenv("http_proxy", "http://proxy.lan:3128", 1);
  ::setenv("HTTPS_PROXY", "http://secure.lan:3129", 1);
  ::setenv("no_proxy", "localhost,.corp", 1);
  ProxyEnvironment captured = CaptureAndClearProxyEnvironment();
  EXPECT_EQ(captured.http_proxy, "http://proxy.lan:3128");
  EXPECT_EQ(captured.https_proxy, "http://secure.lan:3129");
  EXPECT_EQ(captured.no_proxy, "localhost,.corp");
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    ASSERT_NE(std::getenv(name), nullptr) << name;
    EXPECT_STREQ(std::getenv(name), "") << name;
  }
  // A second capture (start-up after the static set-up) keeps what was seen.
  EXPECT_EQ(CaptureAndClearProxyEnvironment().http_proxy, "http://proxy.lan:3128");
  EXPECT_EQ(CapturedProxyFor("https://gw.example/v3"), "http://secure.lan:3129");
  EXPECT_EQ(CapturedProxyFor("http://cdn.example/a"), "http://proxy.lan:3128");
}

}  // namespace
}  // namespace network
