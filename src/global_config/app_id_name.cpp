/*
 * Checks whether an app id may serve as a file or folder name, and narrows an optional id to one
 * that may.
 */
#include "global_config/app_id_name.h"

#include "foundation/logger.h"

bool IsAppIdUsableAsFileName(std::string_view app_id) {
  if (app_id.empty() || app_id == "." || app_id == "..") return false;
  for (char c : app_id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> AppIdForFileNames(const std::optional<std::string>& app_id) {
  // An empty or absent id returns nothing without a log line, unlike an engaged id that is
  // refused.
  if (!app_id || app_id->empty()) return std::nullopt;
  if (!IsAppIdUsableAsFileName(*app_id)) {
    LOG("app id is not usable as a file name; no file is made from it");
    return std::nullopt;
  }
  return app_id;
}
