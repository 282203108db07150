/*
 * Creates each socket libcurl asks for with SOCK_CLOEXEC set in the same call and reports failure
 * as CURL_SOCKET_BAD.
 */
#include "platform/curl_socket.h"

#include <sys/socket.h>

namespace platform {

curl_socket_t OpenCurlSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace platform
