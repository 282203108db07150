/*
 * Builds the machine's Settings from the struct's defaults, overriding each key that settings.json
 * under the given root supplies through MachineFile's typed readers. GetSettings keeps the result
 * in a SysrootCached holder. ScaledDuration stretches fixed waits by its timing_scale.
 */
#include "platform/settings.h"

#include <algorithm>

#include "platform/drives.h"
#include "platform/facts.h"
#include "platform/machine_file.h"
#include "platform/sysroot_cache.h"

namespace platform {
namespace {

// timing_scale outside this range is taken as its nearest end: a huge
// factor would make every wait endless.
constexpr double kMaxTimingScale = 100.0;
// Longest scaled wait: fits an int of milliseconds and any clock's range.
constexpr double kLongestScaledMs = 2147483647.0;

Settings Load(const std::filesystem::path& root) {
  Settings s;
  internal::MachineFile file(root, "settings.json");
  const nlohmann::json& doc = file.doc();
  // A key absent from the file leaves the built-in default in place.
  auto take = [&](const char* key, std::string& field) {
    if (auto value = file.String(doc, key)) field = *value;
  };
  take("gateway_host", s.gateway_host);
  take("gateway_test_host", s.gateway_test_host);
  take("gateway_signing_key", s.gateway_signing_key);
  take("log_host", s.log_host);
  take("log_test_host", s.log_test_host);
  take("support_host", s.support_host);
  take("support_asset_host", s.support_asset_host);
  // Both a whole number and a string are stored as text, so 42 and "42" give the same field. A
  // null value keeps the default.
  if (auto it = doc.find("support_product_number"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      s.support_product_number = std::to_string(it->get<uint64_t>());
    } else if (it->is_string()) {
      s.support_product_number = it->get<std::string>();
    } else {
      file.RefuseValue("support_product_number", "a string or a whole number", *it);
    }
  }
  if (auto value = file.StringList(doc, "url_opener")) s.url_opener = *value;
  take("web_host", s.web_host);
  take("privacy_host", s.privacy_host);
  take("privacy_document_id", s.privacy_document_id);
  take("analytics_host", s.analytics_host);
  if (auto value = file.Unsigned(doc, "analytics_port", "", 65535)) s.analytics_port = static_cast<int>(*value);
  take("analytics_rsa_public_key", s.analytics_rsa_public_key);
  take("analytics_fallback_key", s.analytics_fallback_key);
  take("analytics_fallback_wrapped_key", s.analytics_fallback_wrapped_key);
  take("feedback_group_number", s.feedback_group_number);
  take("feedback_group_link", s.feedback_group_link);
  if (auto value = file.StringList(doc, "folder_picker")) s.folder_picker = *value;
  take("ca_file", s.ca_file);
  // For example, 250 is taken as 100 and -1 as 0.
  if (auto value = file.Number(doc, "timing_scale")) s.timing_scale = std::clamp(*value, 0.0, kMaxTimingScale);
  // The whole document is kept for keys that a single subsystem reads by itself.
  s.raw = doc;
  return s;
}

}  // namespace

Settings GetSettings() {
  static auto* cache = new internal::SysrootCached<Settings>;  // outlives exit: see SysrootCached
  return cache->Get(Load);
}

// The loaded values are discarded; each call matters only for loading and checking its file now.
void CheckMachineFiles() {
  GetSettings();
  GetFacts();
  ConfiguredDrives();
}

std::chrono::milliseconds ScaledDuration(std::chrono::milliseconds d) {
  double scaled = static_cast<double>(d.count()) * GetSettings().timing_scale;
  // The negated test also sends NaN to 0 ms, along with zero and negative products.
  if (!(scaled > 0)) return std::chrono::milliseconds(0);
  // For example, 500 ms at scale 100 is 50000 ms. Any product above kLongestScaledMs is cut to it
  // before the conversion.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(scaled, kLongestScaledMs)));
}

}  // namespace platform
