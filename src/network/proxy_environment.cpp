/*
 * Keeps one process-wide copy of the user's proxy variables behind a mutex; a capture merges
 * non-empty values into it and blanks the variables, and readers get copies.
 */
#include "network/proxy_environment.h"

#include <cstdlib>
#include <mutex>

namespace network {
namespace {

std::mutex& CaptureMutex() {
  static std::mutex mutex;
  return mutex;
}

ProxyEnvironment& Captured() {
  static ProxyEnvironment captured;
  return captured;
}

std::string ReadFirst(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  // An empty lower-case value counts as unset, so http_proxy="" and HTTP_PROXY="p:3128" give
  // "p:3128".
  if (!value || !*value) value = std::getenv(upper);
  return value ? value : "";
}

// An empty reading never overwrites, so a later capture after clearing keeps the earlier values.
void KeepIfSet(std::string& slot, std::string value) {
  if (!value.empty()) slot = std::move(value);
}

}  // namespace

ProxyEnvironment CaptureAndClearProxyEnvironment() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  ProxyEnvironment& captured = Captured();
  KeepIfSet(captured.http_proxy, ReadFirst("http_proxy", "HTTP_PROXY"));
  KeepIfSet(captured.https_proxy, ReadFirst("https_proxy", "HTTPS_PROXY"));
  KeepIfSet(captured.no_proxy, ReadFirst("no_proxy", "NO_PROXY"));
  // Empty values, as the Windows program leaves them: libcurl then finds no proxy.
  // all_proxy too: libcurl falls back to it for every scheme.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "", 1);
  }
  return captured;
}

ProxyEnvironment CapturedProxyEnvironment() {
  std::lock_guard<std::mutex> lock(CaptureMutex());
  return Captured();
}

std::string CapturedProxyFor(const std::string& url) {
  ProxyEnvironment env = CapturedProxyEnvironment();
  bool https = url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
  return https ? env.https_proxy : env.http_proxy;
}

}  // namespace network
