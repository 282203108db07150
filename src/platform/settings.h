// Values the system leaves to the implementer: built-in defaults here, one
// place, overridden by <sysroot>/settings.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

struct Settings {
  std::string gateway_host = "gw.playharbor.corvane.com";
  std::string gateway_test_host = "gw-test.playharbor.corvane.com";
  // Key of the gateway signature; never logged.
  std::string gateway_signing_key = "5f1c3a9e7b2d4c6a8e0f1b3d5c7a9e2f";
  std::string log_host = "log.playharbor.corvane.com";
  std::string log_test_host = "log-test.playharbor.corvane.com";
  std::string web_host = "www.playharbor.corvane.com";
  std::string privacy_host = "privacy.corvane.com";
  std::string privacy_document_id = "10026";
  std::string analytics_host = "tally.corvane.com";
  int analytics_port = 8081;
  std::string analytics_rsa_public_key;
  std::string analytics_fallback_key;
  std::string analytics_fallback_wrapped_key;
  std::string feedback_group_number = "715308264";
  std::string feedback_group_link = "https://chirp.corvane.com/group/join?number=715308264";
  // Extra CA bundle (host path) trusted beside the system's.
  std::string ca_file;
  // Multiplies the system's fixed waits and retry pauses; tests lower it.
  double timing_scale = 1.0;
  // The whole settings.json, for keys read by one subsystem only.
  nlohmann::json raw = nlohmann::json::object();
};

// The machine's settings (defaults merged with settings.json). Cached;
// ResetSysrootCaches() reloads.
Settings GetSettings();

// `d` multiplied by timing_scale (never negative).
std::chrono::milliseconds ScaledDuration(std::chrono::milliseconds d);

}  // namespace platform
