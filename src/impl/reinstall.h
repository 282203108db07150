// The repair of a product that is installed but not fully: nothing is
// downloaded; Main brings the installed product back to its normal mode
// (store UI library restored, links, associations, context menu and
// uninstall entry registered again, the running store asked to show
// itself) and reports the usual install states.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "global_config/install_config.h"
#include "impl/install_impl.h"

inline constexpr int32_t kMsgShowClient = 10011;
// The query an older client answered on switching to normal mode; its
// client type has no channel any more.
inline constexpr int32_t kQueryNormalMode = 70001;
inline constexpr int32_t kClientTypeNormalModeListener = 10015;

struct NormalModeOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

// create_desktop_link / create_start_menu_link are 1; show_main_window:
// pullup_type is 1; show_tray: pullup_type is not 3 (both always set).
// Throws std::bad_optional_access when one of the three keys is unset.
NormalModeOptions MakeNormalModeOptions(const InstallConfig& config);

// Message 10011 to the store client (client type 40001).
struct ShowClientMessage {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
// Each key only when set.
void to_json(nlohmann::json& j, const ShowClientMessage& message);

// Sends ShowClientMessage of `options` to client type 40001 on the elevated
// channel (handle_self_ipc true); the send's result.
bool SendShowClient(const NormalModeOptions& options);

// Query 70001 to client type 10015 (payload null, 2000 ms). That type has
// no channel, so the send is refused and the future is ready at once,
// without a value.
std::future<std::optional<nlohmann::json>> QueryNormalModeListener();

// Restores the store UI library; only when that worked: the links the
// options ask for, the ".apk" association, the context-menu handlers, the
// product's uninstall entry for `engine_main_version`, the show message and
// the query above (none of whose results count). False when the library
// could not be restored.
bool SwitchToNormalMode(const std::string& engine_main_version, const NormalModeOptions& options);

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);

  // States 1 and 5, then 7 and 8 and 0 after a switch to normal mode, else
  // BadExit("switch to normal mode fail"). Throws std::bad_optional_access
  // when the configuration lacks a link flag, pullup_type or
  // velmars_main_version.
  int32_t Main() override;
  // A repair cannot be stopped or paused once it runs.
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};
