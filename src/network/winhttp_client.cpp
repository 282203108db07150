#include "network/winhttp_client.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <regex>
#include <strings.h>
#include <system_error>

#include "foundation/registry.h"
#include "network/cgi_monitor.h"
#include "network/gateway_headers.h"
#include "network/proxy_environment.h"
#include "network/response_headers.h"
#include "network/transfer_safety.h"
#include "platform/curl_transport.h"
#include "platform/file_io.h"
#include "platform/request_budget.h"
#include "platform/safe_open.h"
#include "platform/settings.h"
#include "platform/winpath.h"

namespace network {
namespace {

constexpr size_t kMaxHost = 260;
constexpr size_t kMaxPathAndQuery = 1300;
constexpr int kAttempts = 3;

struct UrlFacts {
  std::string scheme, host, path_and_query;
};

// Splits the url as WinHttpCrackUrl would; nullopt when it does not parse,
// is not http/https or exceeds WinHTTP's buffers.
std::optional<UrlFacts> CrackUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  UrlFacts facts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PATH)};
  std::string query = part(CURLUPART_QUERY);
  if (!query.empty()) facts.path_and_query += "?" + query;
  if (facts.scheme != "http" && facts.scheme != "https") return std::nullopt;
  if (facts.host.size() > kMaxHost || facts.path_and_query.size() > kMaxPathAndQuery) return std::nullopt;
  return facts;
}

// The request never reached the server: resolving, connecting or the TLS
// handshake failed (WinHttpSendRequest's failure).
bool SendFailed(CURL* handle, CURLcode result) {
  if (result == CURLE_OK) return false;
  curl_off_t request_size = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
  return request_size == 0;
}

// Where a body file is written until it is whole.
std::string PartialName(const std::string& body_file) { return body_file + ".part"; }

// A time limit of the client, scaled by timing_scale like every fixed wait
// (never below 1 ms, which would turn it off).
std::chrono::milliseconds Scaled(int32_t ms) {
  return std::max(std::chrono::milliseconds(1), platform::ScaledDuration(std::chrono::milliseconds(ms)));
}

}  // namespace

bool RegexFindAll(const std::string& pattern, const std::string& text, std::vector<std::string>* out) {
  out->clear();
  if (pattern.empty() || text.empty()) return false;
  // ATL marks the captured group with braces; ECMAScript uses parentheses.
  std::string ecma;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      ecma += c;
      ecma += pattern[++i];
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (!in_class && c == '{') c = '(';
    else if (!in_class && c == '}') c = ')';
    ecma += c;
  }
  std::regex re;
  try {
    re.assign(ecma, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return false;
  }
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    if (it->size() < 2) continue;
    std::string value = (*it)[1].str();
    bool seen = false;
    for (const auto& have : *out) seen = seen || strcasecmp(have.c_str(), value.c_str()) == 0;
    if (!seen) out->push_back(value);
  }
  return true;
}

WinHttpClient::WinHttpClient(std::string url, DownloadProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() { Close(); }

void WinHttpClient::Close() {
  if (body_out_) std::fclose(body_out_);
  body_out_ = nullptr;
  std::string().swap(body_);
  std::string().swap(post_data_);
}

std::string WinHttpClient::GetStatusCode() const { return status_text_.empty() ? "404" : status_text_; }

void WinHttpClient::NotifyProgress(uint64_t received) {
  if (progress_ && content_length_ != 0) progress_(static_cast<double>(received) * 100.0 / content_length_);
}

void WinHttpClient::ResetAttempt() {
  raw_headers_.clear();
  header_bytes_ = 0;
  body_over_cap_ = false;
  body_.clear();
  body_size_ = 0;
  content_length_ = 0;
  status_text_.clear();
  if (body_out_) std::fclose(body_out_);
  body_out_ = nullptr;
}

void WinHttpClient::ReadHeaderFacts() {
  // The patterns "charset={[A-Za-z0-9\-_]+}" and "Content-Length: {[0-9]+}",
  // scanned without a regular expression: the text is the server's.
  HeaderFacts facts = ScanHeaderFacts(raw_headers_);
  if (facts.charset) charset_ = *facts.charset;
  if (facts.content_length) content_length_ = *facts.content_length;
}

size_t WinHttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<WinHttpClient*>(self);
  const size_t n = size * count;
  if (!HeaderLineFits(client->header_bytes_, n)) return 0;  // ends the transfer with a write error
  client->header_bytes_ += n;
  std::string line(data, n);
  // A followed redirect starts a new response: keep only the last one's headers.
  if (line.rfind("HTTP/", 0) == 0) client->raw_headers_.clear();
  client->raw_headers_ += line;
  if (line == "\r\n" || line == "\n") client->ReadHeaderFacts();
  return n;
}

size_t WinHttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<WinHttpClient*>(self);
  size_t n = size * count;
  client->NotifyProgress(client->body_size_);
  if (!client->body_file_.empty()) {
    if (!client->body_out_) {
      client->body_out_ = platform::OpenFileStream(PartialName(client->body_file_), platform::OpenHow::Rewrite());
      if (!client->body_out_) {
        client->file_error_ = errno;
        return 0;  // ends the transfer with a write error
      }
    }
    if (client->max_body_bytes_ != 0 && n > client->max_body_bytes_ - client->body_size_) {
      client->body_over_cap_ = true;
      return 0;  // nothing past the cap reaches the file
    }
    if (std::fwrite(data, 1, n, client->body_out_) != n) {
      client->file_error_ = errno;
      return 0;
    }
  } else {
    if (n > kMaxBodyInMemory - std::min(client->body_.size(), kMaxBodyInMemory)) {
      std::string().swap(client->body_);  // no partial reply is handed on
      return 0;                           // ends the transfer with a write error
    }
    client->body_.append(data, n);
  }
  client->body_size_ += n;
  return n;
}

void WinHttpClient::FinishBodyFile(bool whole) {
  if (body_file_.empty()) return;
  const std::filesystem::path partial = PartialName(body_file_);
  if (body_out_) {
    // Buffered bytes reach the disk only here: a full disk may show now.
    if (std::fclose(body_out_) != 0 && whole) {
      file_error_ = errno;
      last_error_ = CURLE_WRITE_ERROR;
      whole = false;
    }
    body_out_ = nullptr;
    if (whole && platform::ReplaceFile(partial, body_file_)) return;
    if (whole) {
      file_error_ = platform::LastSystemError();
      last_error_ = CURLE_WRITE_ERROR;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
}

bool WinHttpClient::SendHttpRequest(bool raw, const std::string& verb) {
  if (url_.empty()) {
    last_error_ = 3;
    return false;
  }
  std::string method;
  if (verb == "get" || verb == "GET") method = "GET";
  else if (verb == "post" || verb == "POST") method = "POST";
  if (method.empty()) {
    last_error_ = 87;
    return false;
  }
  std::optional<UrlFacts> facts = CrackUrl(url_);
  if (!facts) return false;
  host_ = facts->host;

  EnsureCurlGlobalInit();
  std::string proxy;  // direct first, as WinHTTP's default proxy setting is
  bool received = false;
  bool whole = false;  // the last attempt received its whole body
  for (int attempt = 0; attempt < kAttempts && !received; ++attempt) {
    ResetAttempt();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    CURL* h = handle.get();
    curl_slist* headers = nullptr;
    for (const auto& line : extra_headers_) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, "Expect:");  // WinHTTP sends the body without asking first
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_data_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data_.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // WinHTTP follows redirects, never from https down to http; how many
    // is the transport rules' limit.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    if (max_body_bytes_ != 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes_));
    platform::ApplyCurlTransport(h, url_);
    platform::AttachRequestBudget(h, request_budget_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WinHttpClient::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WinHttpClient::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy at all
    if (!proxy.empty()) {
      std::string bypass = CapturedProxyEnvironment().no_proxy;
      curl_easy_setopt(h, CURLOPT_NOPROXY, bypass.c_str());
    }
    if (timeouts_.connect > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Scaled(timeouts_.connect).count()));
    }
    // Send and receive limits bound the wait for the next byte.
    TransferLimits limits = transfer_limits_;
    int32_t idle_ms = std::max(timeouts_.send, timeouts_.receive);
    if (idle_ms > 0) limits.idle = Scaled(idle_ms);
    TransferGuard guard(limits);
    guard.Attach(h);
    CURLcode result = guard.Translate(curl_easy_perform(h));
    if (body_over_cap_ && result == CURLE_WRITE_ERROR) result = CURLE_FILESIZE_EXCEEDED;
    last_result_ = static_cast<uint32_t>(result);
    curl_slist_free_all(headers);
    used_proxy_ = proxy;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK) {
      received = true;
      whole = true;
      status_text_ = std::to_string(status);
      break;
    }
    if (file_error_ != 0) {  // the target cannot be written; another attempt will not help
      last_error_ = static_cast<uint32_t>(result);
      if (status > 0) status_text_ = std::to_string(status);
      break;
    }
    if (status > 0) {
      // The response arrived and its body broke off: kept, with the error.
      last_error_ = static_cast<uint32_t>(result);
      status_text_ = std::to_string(status);
      received = true;
      break;
    }
    if (SendFailed(h, result)) {
      // As WinHTTP: a failed send itself is not recorded; the next attempts
      // go through the proxy the environment named, when there is one.
      if (proxy.empty()) proxy = CapturedProxyFor(url_);
      continue;
    }
    last_error_ = static_cast<uint32_t>(result);  // sent, but no response
  }
  FinishBodyFile(whole);
  if (received) NotifyProgress(body_size_);
  if (!received) return false;
  if (!raw) text_body_ = body_;  // gateway replies are UTF-8 JSON
  return true;
}

DownloadLimits SmallFileDownload(uint64_t max_bytes) { return DownloadLimits{max_bytes, SmallFileTransferLimits()}; }

HttpResponse WinHttpDownload(const std::string& url, const std::string& file, DownloadProgressCallback progress,
                             std::optional<HttpTimeouts> timeouts, const DownloadLimits& limits) {
  CgiMonitor monitor(url);
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.set_timeouts(*timeouts);
  client.set_max_body_bytes(limits.max_bytes);
  client.set_transfer_limits(limits.transfer);
  client.set_request_budget(limits.requests);
  client.set_body_file(platform::winpath::ToHostOrInvalid(file).string());
  client.SendHttpRequest(true, "GET");
  HttpResponse response;
  response.header = client.raw_headers();
  // No status is made up when no response arrived: the error says why.
  response.http_code = static_cast<int32_t>(client.response_status());
  if (client.file_error() != 0) {
    response.error_code = client.file_error();
    response.error_text = std::system_category().message(client.file_error());
  } else {
    uint32_t error = client.last_error();
    if (error == 0 && response.http_code == 0) {
      // Failed sends are not kept as the last error; a refused url has none.
      error = client.last_result() != 0 ? client.last_result() : static_cast<uint32_t>(CURLE_URL_MALFORMAT);
    }
    response.error_code = static_cast<int32_t>(error);
    if (error != 0) response.error_text = curl_easy_strerror(static_cast<CURLcode>(error));
  }
  monitor.Report(response);
  client.Close();
  return response;
}

HttpResponse WinHttpDownloadW(const std::u16string& url, const std::string& file, DownloadProgressCallback progress,
                              std::optional<HttpTimeouts> timeouts, const DownloadLimits& limits) {
  return WinHttpDownload(WideToUtf8(url), file, std::move(progress), timeouts, limits);
}

HttpResponse WinHttpGatewayPost(const std::string& url, const std::string& body) {
  CgiMonitor monitor(url, body);
  WinHttpClient client(url, nullptr);
  client.set_transfer_limits(ApiTransferLimits());
  client.set_post_data(body);
  std::vector<std::string> lines;
  for (const auto& [key, value] : MakeGatewayHeaders(body)) lines.push_back(key + value);
  client.set_extra_headers(std::move(lines));
  client.SendHttpRequest(false, "POST");
  HttpResponse response;
  response.http_code = static_cast<int32_t>(std::strtol(client.GetStatusCode().c_str(), nullptr, 10));
  response.body = client.text_body();
  response.header = client.raw_headers();
  response.error_code = static_cast<int32_t>(client.last_error());
  monitor.Report(response);
  client.Close();
  return response;
}

}  // namespace network
