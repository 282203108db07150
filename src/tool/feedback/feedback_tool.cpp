/*
 * Builds the support page link and the diagnosis clipboard text, and opens them for the user.
 * GatherFeedbackPageFacts collects the CPU, display adapters, memory and versions.
 * BuildFeedbackPageUrl formats those facts, together with the support host from the settings, into
 * one query string. OpenFeedbackPage and OpenFeedbackLink can also start a diagnosis upload and
 * copy its remote path, the channel and GConfig's error-code tag to the clipboard.
 */
#include "tool/feedback/feedback_tool.h"

#include <fmt/format.h>

#include "common/feedback/diagnosis/gpu_devices.h"
#include "common/feedback/diagnosis/upload.h"
#include "foundation/machine_id.h"
#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "global_config/g_config.h"
#include "platform/clipboard.h"
#include "platform/settings.h"
#include "platform/system_facts.h"
#include "platform/url_opener.h"

namespace feedback {
namespace {

constexpr char kProductTag[] = "velmars-install";

// An empty field is sent as the literal text "null", the same as the two fixed "null" slots of
// customInfo.
std::string OrNull(std::string_view text) { return text.empty() ? "null" : std::string(text); }

// The last four characters of the id (the whole id when shorter).
std::string LastFour(std::string_view id) { return std::string(id.size() > 4 ? id.substr(id.size() - 4) : id); }

// The separator goes only between parts: {"a","b"} gives "a;b", one part gives no separator, and
// no parts give an empty string.
std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

FeedbackPageFacts GatherFeedbackPageFacts() {
  FeedbackPageFacts facts;
  CpuVendor vendor = kCpuVendorUnknown;
  GetCpuVendorAndBrand(vendor, facts.cpu_brand);
  facts.adapter_names = DisplayAdapterNames();
  // Shifting by 30 turns bytes into whole GiB, rounded down: 17179869184 bytes gives 16, and an
  // unknown total gives 0.
  facts.memory_gib = platform::TotalMemoryBytes().value_or(0) >> 30;
  ProductEnv& env = ProductEnv::Instance();
  facts.main_version = env.GetMainVersion();
  facts.client_version = env.GetComponentVersion(ComponentType::PlayHarborEmulator);
  facts.os_version = GetOsVersionText();
  return facts;
}

std::string BuildFeedbackPageUrl(const FeedbackPageFacts& facts, std::string_view machine_id,
                                 std::string_view product_tag, std::string_view tag, std::string_view extra,
                                 std::string_view installer_version) {
  platform::Settings settings = platform::GetSettings();
  // Without an installer version, clientVersion is main|client|Corvane, for example
  // "3.1|5.2|Corvane".
  std::string client_version =
      installer_version.empty() ? fmt::format("{}|{}|{}", facts.main_version, facts.client_version, "Corvane")
                                : std::string(installer_version);
  // The nickname is a fixed prefix plus the last four characters of the machine id, openid carries
  // the whole id, and customInfo is product_tag|tag|extra|null|null|0.
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}&osVersion={}"
      "&customInfo={}",
      settings.support_host, settings.support_product_number, "隐士" + LastFour(machine_id),
      fmt::format("\"https://{}/static/desktop/img/products/def-product-logo.png\"", settings.support_asset_host),
      machine_id, fmt::format("{}|{}|{}", facts.cpu_brand, Joined(facts.adapter_names, ";"), facts.memory_gib),
      client_version, fmt::format("windows|{}", facts.os_version),
      fmt::format("{}|{}|{}|{}|{}|{}", OrNull(product_tag), OrNull(tag), OrNull(extra), "null", "null", 0));
}

std::string BuildFeedbackPageUrl(std::string_view machine_id, std::string_view product_tag, std::string_view tag,
                                 std::string_view extra, std::string_view installer_version) {
  return BuildFeedbackPageUrl(GatherFeedbackPageFacts(), machine_id, product_tag, tag, extra, installer_version);
}

std::string DiagnosisClipboardText(std::string_view remote_path, uint32_t channel_id, std::string_view tag) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path, channel_id, tag);
}

void CopyDiagnosisInfoToClipboard(std::string_view remote_path, std::string_view tag) {
  std::string text = DiagnosisClipboardText(remote_path, ProductEnv::Instance().GetChannelId(), tag);
  platform::clipboard::Clipboard clipboard;
  // Open returns nonzero on failure; then nothing is copied and Close is not called.
  if (clipboard.Open() != 0) return;
  clipboard.SetText(text);
  clipboard.Close();
}

std::string FormatErrorCodeTag() {
  const GConfig& config = GConfig::Instance();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", config.error_code, config.detail_code_0,
                     config.detail_code_1, config.detail_code_2, config.detail_code_3);
}

// The link is opened first, and only then is a diagnosis started; the clipboard gets the remote
// path that StartDiagnosisUpload returns.
void OpenFeedbackLink(std::string_view link, bool with_diagnosis) {
  platform::OpenWebUrl(link);
  if (!with_diagnosis) return;
  std::string remote = StartDiagnosisUpload();
  CopyDiagnosisInfoToClipboard(remote, FormatErrorCodeTag());
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string tag;
  // With a diagnosis the page tag is the remote path itself, and the error-code tag goes only into
  // the clipboard text. Without a diagnosis, the error-code tag is the page tag.
  if (with_diagnosis) {
    tag = StartDiagnosisUpload();
    CopyDiagnosisInfoToClipboard(tag, FormatErrorCodeTag());
  } else {
    tag = FormatErrorCodeTag();
  }
  // An install config without a version passes an empty string, so BuildFeedbackPageUrl falls back
  // to main|client|Corvane.
  std::string version = GConfig::Instance().install_config.version.value_or("");
  platform::OpenWebUrl(
      BuildFeedbackPageUrl(base::zwyz_guid::GetGuid(), kProductTag, tag, "", version));
}

}  // namespace feedback
