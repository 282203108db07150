// The installer's small blocking HTTP requests over the libcurl easy
// interface. Each performs one request, reports it as one "cgi_monitor"
// event and returns an HttpResponse; none logs, retries or throws.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/http_response.h"

namespace network {

// POSTs `body` to `url` with the caller's header list (may be null), following
// up to platform::kMaxRedirects redirects (never from https to plain http;
// one more ends the request with CURLE_TOO_MANY_REDIRECTS). A connect limit of 0 is not
// set; a total limit of 0 leaves the API deadline (ApiTransferLimits, also
// its idle and low-speed limits; a limit ends the request with
// CURLE_OPERATION_TIMEDOUT). A reply body past kMaxBodyInMemory, or header
// lines past kMaxHeaderLine or kMaxHeaderBlock, fail the request
// (CURLE_WRITE_ERROR, body empty).
HttpResponse CurlPost(const std::string& url, curl_slist* headers, const std::string& body,
                      int32_t connect_timeout_ms, int32_t timeout_ms);

// GETs `url` into `file` (a Windows path of the machine, or a host path),
// created or truncated; whatever the server sends, error pages included, is
// streamed into it, at most `max_bytes`: a reply that announces or sends
// more ends with CURLE_FILESIZE_EXCEEDED and no byte past the cap in the
// file. Held to SmallFileTransferLimits. Redirects are not followed. When
// the file cannot be created: error_code = errno, http_code 0, no request
// and no event. `body` stays empty.
HttpResponse CurlDownload(const std::string& url, const std::string& file, uint64_t max_bytes = kMaxBodyInMemory);

// Uploads `file` as a multipart form: fields "cache-control:" = "no-cache",
// "content-type:" = "multipart/form-data", and the file part "file" with the
// file name "data" (empty when the file cannot be read). The reply body is
// not kept. Held to UploadTransferLimits.
HttpResponse CurlUploadFile(const std::string& url, const std::string& file);

// libcurl write and header callbacks: append size * count bytes to the
// HttpResponse's body or header and return size * count. The body callback
// refuses (returns 0, emptying the body) data that would take the body past
// kMaxBodyInMemory; the header callback (returns 0) a line that does not fit
// (HeaderLineFits).
size_t CurlWriteBody(char* data, size_t size, size_t count, void* response);
size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response);

}  // namespace network
