// The installer's second HTTP stack, used where a libcurl request failed.
// On Windows it ran over WinHTTP and the user's Internet settings; here it is
// an independent libcurl configuration with WinHTTP's behaviour: its user
// agent and time limits, up to three attempts, and when sending fails a
// fallback to the proxy that the environment named at start-up.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "network/http_response.h"
#include "network/transfer_safety.h"
#include "platform/request_budget.h"

namespace network {

// Download progress in percent, 0 to 100.
using DownloadProgressCallback = std::function<void(double)>;

// Milliseconds, scaled by timing_scale when applied; 0 = no limit of its own
// (an idle minute still ends a request).
struct HttpTimeouts {
  int32_t resolve = 0;
  int32_t connect = 60000;
  int32_t send = 30000;
  int32_t receive = 30000;
};

class WinHttpClient {
 public:
  WinHttpClient(std::string url, DownloadProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Frees the buffers and closes an open body file.
  void Close();

  void set_timeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
  void set_post_data(std::string data) { post_data_ = std::move(data); }
  // Request header lines ("Key: value"), sent once with every attempt.
  void set_extra_headers(std::vector<std::string> lines) { extra_headers_ = std::move(lines); }
  // Streams the body into this host file instead of memory: into
  // "<file>.part" (created at the first body byte of an attempt, truncated),
  // renamed to the file once the body has arrived whole and been written;
  // a body that broke off or could not be written is removed, so the file
  // never holds a partial body.
  void set_body_file(std::string host_path) { body_file_ = std::move(host_path); }
  // At most this much body goes into the body file (0: no cap); a reply that
  // announces or sends more ends with CURLE_FILESIZE_EXCEEDED.
  void set_max_body_bytes(uint64_t max_bytes) { max_body_bytes_ = max_bytes; }
  // The deadline and low-speed limit of each attempt (default: bulk, no
  // deadline); a send or receive time limit replaces its idle limit.
  void set_transfer_limits(const TransferLimits& limits) { transfer_limits_ = limits; }
  // Every request of every attempt, redirect hops included, takes one from
  // this budget (not owned; null: none); a request it refuses is not sent.
  void set_request_budget(platform::RequestBudget* budget) { request_budget_ = budget; }

  // Performs the request: verb "GET"/"get"/"POST"/"post" (else last error 87,
  // false); an empty url gives last error 3 and false; a url whose host
  // exceeds 260 or whose path and query exceed 1300 characters, or whose
  // scheme is not http/https, gives false without an error. Up to three
  // attempts; an attempt whose request could not be sent switches the next
  // ones to the captured proxy when there is one. Any received response,
  // error statuses included, ends the attempts with true. raw false also
  // fills text_body() (UTF-8 charsets: the bytes; others are kept as bytes).
  // Up to platform::kMaxRedirects redirects are followed, never from https
  // to http. A body kept
  // in memory past kMaxBodyInMemory is dropped and ends the request with a
  // write error, as do header lines past kMaxHeaderLine or kMaxHeaderBlock.
  bool SendHttpRequest(bool raw, const std::string& verb);

  // The status as text, "404" when no response arrived.
  std::string GetStatusCode() const;
  // The status of the response that arrived; 0 when none did.
  long response_status() const { return status_text_.empty() ? 0 : std::strtol(status_text_.c_str(), nullptr, 10); }
  // The libcurl result of the last attempt (also a failed send, which
  // last_error() leaves out); 0 before any attempt.
  uint32_t last_result() const { return last_result_; }

  // Calls the progress callback with received * 100 / content length when a
  // callback is set and the content length is known.
  void NotifyProgress(uint64_t received);

  const std::string& raw_headers() const { return raw_headers_; }
  const std::string& text_body() const { return text_body_; }
  const std::string& body() const { return body_; }
  const std::string& charset() const { return charset_; }
  uint64_t content_length() const { return content_length_; }
  uint64_t body_size() const { return body_size_; }
  // The last libcurl error met (never cleared during a request), else 0.
  uint32_t last_error() const { return last_error_; }
  // errno of a body file that could not be created, else 0.
  int file_error() const { return file_error_; }
  // The proxy the last attempt went through; empty when direct.
  const std::string& used_proxy() const { return used_proxy_; }

  static constexpr const char* kUserAgent = "velmars_install";

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  void ResetAttempt();
  // Closes the body file and renames it to its name when `whole`, else
  // removes it.
  void FinishBodyFile(bool whole);
  void ReadHeaderFacts();

  std::string url_;
  std::string host_;
  std::string raw_headers_;
  std::string text_body_;
  std::string charset_ = "utf-8";
  std::string body_;
  uint64_t body_size_ = 0;
  DownloadProgressCallback progress_;
  uint64_t content_length_ = 0;
  std::string post_data_;
  std::vector<std::string> extra_headers_;
  uint32_t last_error_ = 0;
  uint32_t last_result_ = 0;
  std::string status_text_;
  HttpTimeouts timeouts_;
  std::string body_file_;
  std::FILE* body_out_ = nullptr;
  uint64_t max_body_bytes_ = 0;
  bool body_over_cap_ = false;
  size_t header_bytes_ = 0;  // header text of the attempt, every response
  TransferLimits transfer_limits_ = BulkTransferLimits();
  platform::RequestBudget* request_budget_ = nullptr;
  int file_error_ = 0;
  std::string used_proxy_;
};

// What a fallback download may take: at most max_bytes of body (0: no cap),
// within the transfer limits, its requests taken from `requests` (not
// owned; null: no budget).
struct DownloadLimits {
  uint64_t max_bytes = 0;
  TransferLimits transfer = BulkTransferLimits();
  platform::RequestBudget* requests = nullptr;
};

// A picture or another small file: at most `max_bytes`, small-file limits.
DownloadLimits SmallFileDownload(uint64_t max_bytes);

// Finds every match of an ATL-style `pattern` ("{...}" marks the group to
// capture, matched without regard to case) in `text` and appends each first
// group to `out` unless it holds the same text already (compared without
// regard to case). `out` is cleared first. False when the pattern or the text
// is empty or the pattern does not parse. The matcher recurses once per
// character matched: never give it text from the network (the client reads
// its headers with ScanHeaderFacts).
bool RegexFindAll(const std::string& pattern, const std::string& text, std::vector<std::string>* out);

// GET of `url` into `file` (Windows or host path), streamed to disk, within
// `limits`; the file appears (by a rename) only when the body holds data and
// arrived whole. http_code is the status, 0 when no response arrived (then
// error_code is never 0); error_code the last error, or errno when the file
// could not be created or written; error_text says what error_code means.
// `body` stays empty. Sends one "cgi_monitor" event.
HttpResponse WinHttpDownload(const std::string& url, const std::string& file, DownloadProgressCallback progress,
                             std::optional<HttpTimeouts> timeouts = std::nullopt, const DownloadLimits& limits = {});
// The same with a UTF-16 url.
HttpResponse WinHttpDownloadW(const std::u16string& url, const std::string& file, DownloadProgressCallback progress,
                              std::optional<HttpTimeouts> timeouts = std::nullopt, const DownloadLimits& limits = {});

// POST of `body` to `url` with fresh gateway headers, held to
// ApiTransferLimits; `body` of the result is the reply text. Sends one
// "cgi_monitor" event.
HttpResponse WinHttpGatewayPost(const std::string& url, const std::string& body);

}  // namespace network
