// The install configuration stamped into every copy of the installer, its
// defaults and its JSON form.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Every member is optional; the constructor engages the defaults of all but
// report_info. auto_authorize has no JSON key (command line only).
struct InstallConfig {
  InstallConfig();

  std::optional<uint64_t> channel_id;
  std::optional<uint64_t> build_id;
  std::optional<std::string> source_trace;
  std::optional<std::string> version;
  std::optional<int32_t> client_type;
  std::optional<std::string> velmars_main_version;
  std::optional<uint32_t> ctrl_code;
  std::optional<int32_t> app_type;
  std::optional<std::string> app_id;
  std::optional<std::string> display_name;
  std::optional<uint32_t> auto_start_market;
  std::optional<uint32_t> create_desktop_link;
  std::optional<uint32_t> create_start_menu_link;
  std::optional<int32_t> auto_authorize;
  std::optional<std::string> client_pseudo_protocol;
  std::optional<std::vector<std::string>> carousel_image_url;
  std::optional<int32_t> install_mode;
  std::optional<int32_t> pullup_type;
  std::optional<int32_t> app_pullup_type;
  std::optional<int32_t> install_priority;
  std::optional<nlohmann::json> report_info;
};

// Reads the record's keys that `j` holds (null values included) into
// `config`; other members stay as they were. Throws json::type_error (302)
// for a value of the wrong kind. A non-object `j` changes nothing.
void from_json(const nlohmann::json& j, InstallConfig& config);

// A member of the record that RefuseMistypedMembers took out.
struct RefusedMember {
  std::string key;
  std::string reason;  // the type error's text
};

// Takes out of the object `j` each of the record's keys whose value
// from_json would refuse (a value of the wrong kind), so that one odd member
// cannot cost the others; the rest of `j` stays. Returns them in the order
// from_json reads them. A non-object `j` is left alone.
std::vector<RefusedMember> RefuseMistypedMembers(nlohmann::json& j);

// Writes every engaged member (never auto_authorize); null when none is.
void to_json(nlohmann::json& j, const InstallConfig& config);

// One carousel image of the installer window. The download thread writes
// `path` before the download and sets `loaded` (release) after it; the UI
// thread reads `path` only once it has seen `loaded` (acquire). Copy only
// while no download runs.
struct CarouselImage {
  CarouselImage() = default;
  CarouselImage(bool is_loaded, std::string image_url, std::string local_path)
      : loaded(is_loaded), url(std::move(image_url)), path(std::move(local_path)) {}
  CarouselImage(const CarouselImage& other)
      : loaded(other.loaded.load(std::memory_order_acquire)), url(other.url), path(other.path) {}
  CarouselImage& operator=(const CarouselImage& other) {
    loaded.store(other.loaded.load(std::memory_order_acquire), std::memory_order_release);
    url = other.url;
    path = other.path;
    return *this;
  }

  std::atomic<bool> loaded{false};
  std::string url;
  std::string path;  // Windows path of the local file
};
