/*
 * Runs the installed product's uninstaller with the cancel and force flags once it is found on
 * disk. The Windows-form path and folder are used to launch it, while the host path serves only
 * the existence check.
 */
#include "tool/cancel_install.h"

#include <filesystem>
#include <map>

#include "foundation/logger.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/strings.h"
#include "platform/winpath.h"

std::string UninstallerCommandLine() {
  return BuildCommandLine({{"cancel-install", "1"}, {"force-uninstall", "1"}});
}

std::string UninstallerPath() {
  return platform::winpath::Join(MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator),
                                 "Uninstall.exe");
}

void Uninstall() {
  const std::string command_line = UninstallerCommandLine();
  const std::string folder = MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator);
  const std::string uninstaller = UninstallerPath();
  std::error_code ec;
  const std::filesystem::path host = platform::winpath::ToHostOrInvalid(uninstaller);
  // symlink_status does not follow links, so a dangling link counts as present; an error reported
  // through ec counts as absent.
  if (!std::filesystem::exists(std::filesystem::symlink_status(host, ec))) {
    LOG("uninstaller not exist.");
    return;
  }
  ShellExecuteAndWait(uninstaller, command_line, false, folder, true, 0);
}
