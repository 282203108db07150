// PlayHarborInstaller.exe: the installer program.
#include <string>
#include <vector>

#include "boot/front_end.h"
#include "boot/initialize.h"
#include "global_config/g_config.h"
#include "network/app_detail_fetcher.h"
#include "network/proxy_environment.h"
#include "platform/close_request.h"
#include "platform/settings.h"
#include "wrapper/install_window.h"
#include "wrapper/tiny_message_box.h"

int main(int argc, char** argv) {
  // The fallback client keeps the proxy values; the segmented downloads
  // must not see them.
  network::CaptureAndClearProxyEnvironment();
  GConfig::SetAppInfoFetcher(network::RequestAppInfo);
  // A close request (SIGTERM, SIGINT) ends the run through the exit path.
  platform::InstallCloseRequestHandler();
  platform::CheckMachineFiles();
  SetFrontEndFactory(CreateInstallerFrontEnd);
  SetMessageBoxHandler(ShowTinyMessageBoxWindow);
  std::vector<std::string> args(argv, argv + argc);
  GConfig::Instance().SetCommandLine(args);
  std::string command_line;
  for (int i = 0; i < argc; ++i) {
    if (i) command_line += ' ';
    command_line += argv[i];
  }
  return WinMain(command_line);
}
