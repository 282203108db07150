#include "network/http_request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "network/cgi_monitor.h"
#include "network/response_headers.h"
#include "network/transfer_safety.h"
#include "platform/curl_transport.h"
#include "platform/safe_open.h"
#include "platform/winpath.h"

namespace network {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

EasyHandle NewHandle() {
  EnsureCurlGlobalInit();
  return EasyHandle(curl_easy_init());
}

int32_t StatusOf(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int32_t>(code);
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::filesystem::path HostPath(const std::string& file) { return platform::winpath::ToHostOrInvalid(file); }

// Runs the prepared transfer of `url` under the transport rules (at most
// platform::kMaxRedirects redirects, none from https down to http), held to
// `limits`; its result and HTTP
// status go into *response. The handle is freed on return, so the transfer
// has ended.
void Perform(EasyHandle handle, const std::string& url, const TransferLimits& limits, HttpResponse* response) {
  CURL* h = handle.get();
  platform::ApplyCurlTransport(h, url);
  TransferGuard guard(limits);
  guard.Attach(h);
  response->error_code = guard.Translate(curl_easy_perform(h));
  response->http_code = StatusOf(h);
  handle.reset();  // before the guard it points at goes
}

// The body of a download on its way into its file, cut at `max_bytes`.
struct FileSink {
  std::FILE* file = nullptr;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  bool over = false;

  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<FileSink*>(self);
    const size_t n = size * count;
    if (n > sink->max_bytes - sink->written) {
      sink->over = true;
      return 0;  // ends the transfer; nothing past the cap reaches the file
    }
    if (std::fwrite(data, 1, n, sink->file) != n) return 0;
    sink->written += n;
    return n;
  }
};

}  // namespace

size_t CurlWriteBody(char* data, size_t size, size_t count, void* response) {
  auto* r = static_cast<HttpResponse*>(response);
  const size_t n = size * count;
  if (n > kMaxBodyInMemory - std::min(r->body.size(), kMaxBodyInMemory)) {
    std::string().swap(r->body);  // no partial reply is handed on
    return 0;                     // ends the transfer with a write error
  }
  r->body.append(data, n);
  return n;
}

size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response) {
  auto* r = static_cast<HttpResponse*>(response);
  const size_t n = size * count;
  if (!HeaderLineFits(r->header.size(), n)) return 0;  // ends the transfer with a write error
  r->header.append(data, n);
  return n;
}

HttpResponse CurlPost(const std::string& url, curl_slist* headers, const std::string& body,
                      int32_t connect_timeout_ms, int32_t timeout_ms) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  EasyHandle handle = NewHandle();
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlWriteBody);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlWriteHeader);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (connect_timeout_ms != 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms));
  // The caller's total limit, else the API deadline.
  TransferLimits limits = ApiTransferLimits();
  if (timeout_ms != 0) limits.deadline = std::chrono::milliseconds(timeout_ms);
  Perform(std::move(handle), url, limits, &response);
  monitor.Report(response);
  return response;
}

HttpResponse CurlDownload(const std::string& url, const std::string& file, uint64_t max_bytes) {
  CgiMonitor monitor(url);
  HttpResponse response;
  std::unique_ptr<std::FILE, FileCloser> out(platform::OpenFileStream(HostPath(file), platform::OpenHow::Rewrite()));
  if (!out) {
    response.error_code = errno;
    return response;
  }
  EasyHandle handle = NewHandle();
  CURL* h = handle.get();
  FileSink sink{out.get(), max_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FileSink::Write);
  // An announced size past the cap fails before any body byte is written.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlWriteHeader);
  Perform(std::move(handle), url, SmallFileTransferLimits(), &response);
  if (sink.over && response.error_code == CURLE_WRITE_ERROR) response.error_code = CURLE_FILESIZE_EXCEEDED;
  out.reset();
  monitor.Report(response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::string& file) {
  HttpResponse response;
  EasyHandle handle = NewHandle();
  CURL* h = handle.get();
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(h), &curl_mime_free);
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);

  // The file is streamed from disk; one that cannot be read goes as an empty part.
  std::filesystem::path host = HostPath(file);
  std::error_code ec;
  bool readable = false;
  uintmax_t size = 0;
  if (std::unique_ptr<std::FILE, FileCloser> probe(platform::OpenFileStream(host, {})); probe) {
    size = std::filesystem::file_size(host, ec);
    readable = !ec && std::filesystem::is_regular_file(host, ec);
  }
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  if (readable) {
    curl_mime_filedata(part, host.c_str());
  } else {
    size = 0;
    curl_mime_data(part, "", 0);
  }
  curl_mime_filename(part, "data");

  // The event names the file and its size rather than carrying its bytes.
  CgiMonitor monitor(url, readable ? fmt::format("file {} ({} bytes)", host.filename().string(), size) : "");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlWriteHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  Perform(std::move(handle), url, UploadTransferLimits(), &response);
  monitor.Report(response);
  return response;
}

}  // namespace network
