#include "platform/settings.h"

#include <fstream>

#include "platform/sysroot_cache.h"

namespace platform {
namespace {

template <typename T>
void Take(const nlohmann::json& doc, const char* key, T& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  try {
    field = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

Settings Load(const std::filesystem::path& root) {
  Settings s;
  std::ifstream in(root / "settings.json");
  if (!in) return s;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return s;
  Take(doc, "gateway_host", s.gateway_host);
  Take(doc, "gateway_test_host", s.gateway_test_host);
  Take(doc, "gateway_signing_key", s.gateway_signing_key);
  Take(doc, "log_host", s.log_host);
  Take(doc, "log_test_host", s.log_test_host);
  Take(doc, "support_host", s.support_host);
  Take(doc, "support_asset_host", s.support_asset_host);
  if (auto it = doc.find("support_product_number"); it != doc.end() && it->is_number_unsigned()) {
    s.support_product_number = std::to_string(it->get<uint64_t>());
  } else {
    Take(doc, "support_product_number", s.support_product_number);
  }
  if (auto it = doc.find("url_opener"); it != doc.end() && it->is_string()) {
    s.url_opener = {it->get<std::string>()};
  } else {
    Take(doc, "url_opener", s.url_opener);
  }
  Take(doc, "web_host", s.web_host);
  Take(doc, "privacy_host", s.privacy_host);
  Take(doc, "privacy_document_id", s.privacy_document_id);
  Take(doc, "analytics_host", s.analytics_host);
  Take(doc, "analytics_port", s.analytics_port);
  Take(doc, "analytics_rsa_public_key", s.analytics_rsa_public_key);
  Take(doc, "analytics_fallback_key", s.analytics_fallback_key);
  Take(doc, "analytics_fallback_wrapped_key", s.analytics_fallback_wrapped_key);
  Take(doc, "feedback_group_number", s.feedback_group_number);
  Take(doc, "feedback_group_link", s.feedback_group_link);
  if (auto it = doc.find("folder_picker"); it != doc.end() && it->is_string()) {
    s.folder_picker = {it->get<std::string>()};
  } else {
    Take(doc, "folder_picker", s.folder_picker);
  }
  Take(doc, "ca_file", s.ca_file);
  Take(doc, "timing_scale", s.timing_scale);
  if (!(s.timing_scale >= 0)) s.timing_scale = 1.0;
  s.raw = doc;
  return s;
}

}  // namespace

Settings GetSettings() {
  static auto* cache = new internal::SysrootCached<Settings>;  // outlives exit: see SysrootCached
  return cache->Get(Load);
}

std::chrono::milliseconds ScaledDuration(std::chrono::milliseconds d) {
  double scaled = static_cast<double>(d.count()) * GetSettings().timing_scale;
  if (!(scaled > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(scaled));
}

}  // namespace platform
