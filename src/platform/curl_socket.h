// The socket libcurl opens for a connection, made close-on-exec so that no
// program we start (a setup, the store client) inherits a connection of ours.
// Set as CURLOPT_OPENSOCKETFUNCTION; only curl's types are used here, no
// curl function.
#pragma once

#include <curl/curl.h>

namespace platform {

curl_socket_t OpenCurlSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address);

}  // namespace platform
