// The feedback tool behind the message and feedback boxes: open a link or
// the maker's support page, optionally with a diagnosis whose remote path,
// channel and error code go to the clipboard for the conversation with
// support. Called on the UI thread of the box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace feedback {

// Opens `link` (UTF-8; only http and https links are opened); with a
// diagnosis, starts one and puts its text on the clipboard.
void OpenFeedbackLink(std::string_view link, bool with_diagnosis);

// Opens the support page; with a diagnosis its tag is the remote path (and
// the clipboard gets the diagnosis text), without it the error-code tag.
void OpenFeedbackPage(bool with_diagnosis);

// What the support page tells about the machine and the product.
struct FeedbackPageFacts {
  std::string cpu_brand;
  std::vector<std::string> adapter_names;  // deduplicated, sorted
  uint64_t memory_gib = 0;                 // total, rounded down
  std::string main_version;
  std::string client_version;              // the main client's
  std::string os_version;                  // major.minor.build
};
FeedbackPageFacts GatherFeedbackPageFacts();

// "https://<support_host>/product/<support_product_number>?" with the keys
// nickname, avatar, openid, clientInfo, clientVersion, osVersion,
// customInfo in this order; values as they are (not percent-encoded).
std::string BuildFeedbackPageUrl(const FeedbackPageFacts& facts, std::string_view machine_id,
                                 std::string_view product_tag, std::string_view tag, std::string_view extra,
                                 std::string_view installer_version);
// The same with this machine's facts.
std::string BuildFeedbackPageUrl(std::string_view machine_id, std::string_view product_tag, std::string_view tag,
                                 std::string_view extra, std::string_view installer_version);

// "Diagnosis Path: <remote>\nChannel Id: <channel>\n<tag>".
std::string DiagnosisClipboardText(std::string_view remote_path, uint32_t channel_id, std::string_view tag);

// Puts the diagnosis text on the clipboard. A busy clipboard (or any other
// clipboard failure) changes nothing and is not reported.
void CopyDiagnosisInfoToClipboard(std::string_view remote_path, std::string_view tag);

// "code-<error_code>-d0-<detail_code_0>-d1-...-d3-<detail_code_3>" from the
// run's error record.
std::string FormatErrorCodeTag();

}  // namespace feedback
