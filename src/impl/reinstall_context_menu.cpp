/*
 * Registers the product's context-menu handlers again. PlanContextMenuRegistration turns the
 * Windows version into two flags, and RegisterContextMenuHandlers runs the programs those flags
 * call for from the emulator component's version folder. It then registers the assistant library
 * only when that file is present. Each step's outcome is only logged.
 */
#include "impl/reinstall_context_menu.h"

#include <filesystem>

#include <fmt/format.h>

#include "foundation/logger.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "platform/winpath.h"

namespace {

// Each registration program is waited for at most this long, in milliseconds.
constexpr uint32_t kRegistrationWaitMs = 15000;

// Every file is resolved inside the PlayHarborEmulator component's version folder.
std::string VersionFolderFile(const std::string& relative) {
  return platform::winpath::Join(
      MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true), relative);
}

}  // namespace

ContextMenuPlan PlanContextMenuRegistration(const platform::WindowsVersion& version) {
  ContextMenuPlan plan;
  // The build is masked to its low 16 bits. Example: 10.0 build 22631 gives true, and 10.0 build
  // 19045 gives false.
  plan.run_win11_menu_app = version.major == 10 && (version.build & 0xFFFF) >= 22000;
  // Example: 6.4 and 10.0 give true, while 6.3 and 6.1 give false.
  plan.register_shell_extension = version.major >= 10 || (version.major == 6 && version.minor == 4);
  return plan;
}

bool RegisterContextMenuHandlers() {
  const ContextMenuPlan plan = PlanContextMenuRegistration(platform::GetWindowsVersion());
  if (plan.run_win11_menu_app) {
    const std::string app = VersionFolderFile("win11_context_menu\\PCbccContextMenuApp.exe");
    uint32_t rc = ShellExecuteAndWait(app, "/i", true, "", false, kRegistrationWaitMs);
    LOG("register win11 context menu {}", rc);
  }
  if (plan.register_shell_extension) {
    const std::string extension = VersionFolderFile("context_menu_ext.dll");
    uint32_t rc = ShellExecuteAndWait("regsvr32", fmt::format("/s \"{}\"", extension), true, "", false,
                                      kRegistrationWaitMs);
    LOG("register context menu ext {}", rc);
  }
  const std::string assistant = VersionFolderFile("VelmarsAiAssistantContextMenu.dll");
  std::error_code ec;
  // symlink_status inspects a link itself rather than its target.
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(platform::winpath::ToHostOrInvalid(assistant), ec);
  // Checked before ec because a missing file may also come with an error code, and a missing file
  // is the ordinary case here.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (ec) {
    LOG("check ai assistant context menu failed {}", ec.value());
    return true;
  }
  // Any existing entry (file, directory or link) is handed to regsvr32, and the result is only
  // logged.
  LOG("register ai assistant context menu {}", RunRegsvr32(assistant));
  return true;
}
