// Values the system leaves to the implementer: built-in defaults here, one
// place, overridden by <sysroot>/settings.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct Settings {
  std::string gateway_host = "gw.playharbor.corvane.com";
  std::string gateway_test_host = "gw-test.playharbor.corvane.com";
  // Key of the gateway signature; never logged.
  std::string gateway_signing_key = "5f1c3a9e7b2d4c6a8e0f1b3d5c7a9e2f";
  std::string log_host = "log.playharbor.corvane.com";
  std::string log_test_host = "log-test.playharbor.corvane.com";
  // The maker's support site of the feedback page: its page host, its image
  // host and the number in "/product/{}".
  std::string support_host = "support.corvane.com";
  std::string support_asset_host = "static.support.corvane.com";
  std::string support_product_number = "10422";
  std::string web_host = "www.playharbor.corvane.com";
  std::string privacy_host = "privacy.corvane.com";
  std::string privacy_document_id = "10026";
  std::string analytics_host = "tally.corvane.com";
  int analytics_port = 8081;
  // The analytics session-key material, used together: the service's RSA
  // public key (PEM, 1024 bits), a fallback key (16 hex characters) and the
  // fallback key wrapped under that public key (172 Base64 characters).
  std::string analytics_rsa_public_key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCmyzLdwPw9L9U5s6OTxNuE58H9\n"
      "hL0GXOG+gmtfkB+8AJk11FAInGNBIBcOakMCU05od1edPl9lz9UOK6P7+LVManjF\n"
      "XQy/YMqlsh9q57EPND2XIn2bQSE7vFgDya+eQT/J+FWHJEabb7G7ZeF9dippiKU0\n"
      "rYFK7BuhR6hOcD8v9wIDAQAB\n"
      "-----END PUBLIC KEY-----\n";
  std::string analytics_fallback_key = "e74a3f7edf9bb257";
  std::string analytics_fallback_wrapped_key =
      "oqvwfTFHP6U0tY7L6NLkgkinceRDJUrPVzz2HzZq6MhC00PnBYzHefm5Y/zvW+SsOrWyXUo9X9rKpMUwvA9vHt"
      "fknlhdbJgLBA2MDNH/ApoTMZYeOTDvNBr5j7LMgSeYFXX37bvm+yRAohGzhjvk8AwezSdTagVdxAA7xj0T1GM=";
  std::string feedback_group_number = "715308264";
  // The messenger's group-join link: "_wv", "k" (invitation key), "authKey",
  // "noverify", "group_code", in this order.
  std::string feedback_group_link =
      "http://chirp.corvane.com/group/link?_wv=1027&k=Xq7LmP2vR9tZaB4c-D6eF8gH1jK3nM5p"
      "&authKey=vT3yQ8wE1rU6iO9pA2sD5fG7hJ0kL4zXcV%2BbN6mQ1wE8rT3yU5iO7pA2s%2FdF4gH%3D&noverify=0"
      "&group_code=715308264";
  // Program and leading arguments that open a web page; the URL is appended
  // (started with an argv, never a shell). A JSON string names the program
  // alone.
  std::vector<std::string> url_opener = {"xdg-open"};
  // Program and arguments that let the user pick a folder and print its host
  // path on stdout (started with an argv, never a shell). A JSON string names
  // the program alone.
  std::vector<std::string> folder_picker = {"zenity", "--file-selection", "--directory"};
  // Extra CA bundle (host path) trusted beside the system's.
  std::string ca_file;
  // Multiplies the system's fixed waits and retry pauses; tests lower it.
  // Taken within [0, 100].
  double timing_scale = 1.0;
  // The whole settings.json, for keys read by one subsystem only.
  nlohmann::json raw = nlohmann::json::object();
};

// The machine's settings (defaults merged with settings.json). Cached;
// ResetSysrootCaches() reloads. A settings.json that is not JSON, or a key
// of the wrong type, refuses the machine (see RefuseMachine).
Settings GetSettings();

// Loads the settings, the facts and the drives now, so that a machine file
// that cannot be used refuses the machine before a program does anything,
// rather than at its first use.
void CheckMachineFiles();

// `d` multiplied by timing_scale (never negative, at most 2^31 - 1 ms).
std::chrono::milliseconds ScaledDuration(std::chrono::milliseconds d);

}  // namespace platform
