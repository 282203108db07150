// Applies the command-line options over the configuration and defaults.
#include "foundation/logger.h"
#include "global_config/g_config.h"

void GConfig::ParseCmd() {
  const CmdParser& p = cmd_parser;
  if (p.Exist("force-channel")) {
    uint64_t value = *p.GetUint64("force-channel");
    // Logs the channel from the configuration, or 0 when it is unset, next to the forced one.
    LOG("[ForceChannel][Origin]:{} [Force]: {}", install_config.channel_id.value_or(0), value);
    install_config.channel_id = value;
  }
  if (p.Exist("pullup-type")) install_config.pullup_type = *p.GetInt32("pullup-type");
  if (p.Exist("mode")) install_config.install_mode = *p.GetInt32("mode");
  // For these three switches any nonzero value turns the option on and 0 turns it off.
  if (p.Exist("show-install-tips")) show_install_tips = *p.GetInt32("show-install-tips") != 0;
  if (p.Exist("disable-self-update")) disable_self_update = *p.GetInt32("disable-self-update") != 0;
  if (p.Exist("full-install")) full_install = *p.GetInt32("full-install") != 0;
  // A negative option wraps on the cast to unsigned: -1 becomes 4294967295.
  if (p.Exist("auto-start-market")) install_config.auto_start_market = static_cast<uint32_t>(*p.GetInt32("auto-start-market"));
  if (p.Exist("client-type")) install_config.client_type = *p.GetInt32("client-type");
  if (p.Exist("create-desktop-link"))
    install_config.create_desktop_link = static_cast<uint32_t>(*p.GetInt32("create-desktop-link"));
  if (p.Exist("create-start-menu-link"))
    install_config.create_start_menu_link = static_cast<uint32_t>(*p.GetInt32("create-start-menu-link"));
  // Every option below overwrites its value only when it is given. Absent options keep the value
  // from JSON or the defaults.
  if (p.Exist("app-id")) install_config.app_id = *p.GetText("app-id");
  // Any valid value, 0 included, asks for the app's progress.
  if (p.Exist("app-install-mode")) ctrl_flags |= 4;
  if (p.Exist("pseudo-protocol")) install_config.client_pseudo_protocol = *p.GetText("pseudo-protocol");
  if (p.Exist("auto-authorize")) install_config.auto_authorize = *p.GetInt32("auto-authorize");
  if (p.Exist("download-directory")) download_directory = *p.GetText("download-directory");
  if (p.Exist("engine-type")) engine_type = *p.GetInt32("engine-type");
  if (p.Exist("install-action")) install_action = *p.GetInt32("install-action");
  if (p.Exist("install-ui")) install_ui = *p.GetInt32("install-ui");
  if (p.Exist("sdk-product")) sdk_product = *p.GetText("sdk-product");
  if (p.Exist("window-config")) window_config = *p.GetText("window-config");
  if (p.Exist("from")) from = *p.GetInt32("from");
  // Only 1 turns it on, unlike the other switches.
  if (p.Exist("use-outer-resource")) use_outer_resource = *p.GetInt32("use-outer-resource") == 1;
  if (p.Exist("parent-installer-window-handle"))
    parent_installer_window_handle = *p.GetUint64("parent-installer-window-handle");
  if (p.Exist("window-top")) window_top = *p.GetInt32("window-top");
  if (p.Exist("window-left")) window_left = *p.GetInt32("window-left");
  // Logs the final values after the overrides, with 0 for an unset member.
  LOG("[PullupType]: {} [InstallMode]: {}", install_config.pullup_type.value_or(0),
      install_config.install_mode.value_or(0));
}
