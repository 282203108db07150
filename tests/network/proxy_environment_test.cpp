/*
 * Checks that capturing the proxy environment copies the http, https and no_proxy values and then
 * leaves each proxy variable, all_proxy included, set but empty. A second capture keeps the first
 * values instead of reading the now empty variables. CapturedProxyFor then picks the captured
 * proxy by the URL's scheme. The second test points all_proxy or ALL_PROXY at a fake proxy and
 * checks that a post still reaches the server directly.
 */
#include "network/proxy_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace network {
namespace {

TEST(CaptureAndClearProxyEnvironment, KeepsTheValuesAndEmptiesTheVariables) {
  ::setenv("http_proxy", "http://proxy.lan:3128", 1);
  ::setenv("HTTPS_PROXY", "http://secure.lan:3129", 1);
  ::setenv("no_proxy", "localhost,.corp", 1);
  ::setenv("all_proxy", "http://all.lan:3130", 1);
  ::setenv("ALL_PROXY", "socks5://all.lan:1080", 1);
  ProxyEnvironment captured = CaptureAndClearProxyEnvironment();
  EXPECT_EQ(captured.http_proxy, "http://proxy.lan:3128");
  EXPECT_EQ(captured.https_proxy, "http://secure.lan:3129");
  EXPECT_EQ(captured.no_proxy, "localhost,.corp");
  // Each variable must stay set to empty text, not be removed: the ASSERT_NE against nullptr fails
  // on an unset variable.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ASSERT_NE(std::getenv(name), nullptr) << name;
    EXPECT_STREQ(std::getenv(name), "") << name;
  }
  // A second capture (start-up after the static set-up) keeps what was seen.
  EXPECT_EQ(CaptureAndClearProxyEnvironment().http_proxy, "http://proxy.lan:3128");
  // The proxy is chosen by scheme: an https URL takes the captured HTTPS_PROXY value, and an http
  // URL takes the http_proxy value.
  EXPECT_EQ(CapturedProxyFor("https://gw.example/v3"), "http://secure.lan:3129");
  EXPECT_EQ(CapturedProxyFor("http://cdn.example/a"), "http://proxy.lan:3128");
}

}  // namespace
}  // namespace network

#include "network/http_request.h"
#include "support/fake_gateway_fixture.h"
#include "support/test_sysroot.h"

namespace network {
namespace {

// libcurl takes all_proxy / ALL_PROXY for every scheme that has no proxy
// variable of its own: once cleared, requests go direct.
TEST(CaptureAndClearProxyEnvironment, RequestsNoLongerGoThroughAllProxy) {
  testing_support::TestSysroot sysroot;
  testing_support::FakeGateway proxy(sysroot, {{"default", {{"status", 200}, {"body", "via proxy"}}}},
                                     {.tls = false, .point_settings = false, .name = "proxy"});
  testing_support::FakeGateway server(sysroot, {{"/x", {{"status", 200}, {"body", "direct"}}}},
                                      {.tls = false, .point_settings = false, .name = "server"});
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    ::setenv(name, ("http://" + proxy.host()).c_str(), 1);
    CaptureAndClearProxyEnvironment();
    // The proxy answers every path with "via proxy". A body of "direct" and an empty request list
    // on the proxy together show that the post went around it.
    HttpResponse r = CurlPost(server.Url("/x"), nullptr, "{}", 0, 0);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(r.body, "direct");
    EXPECT_TRUE(proxy.Requests().empty());
  }
}

}  // namespace
}  // namespace network
