// Where the auto-continue task and its launcher live.
#include "foundation/product_services.h"
#include "tool/auto_continue_install.h"

std::string ContinueInstallDataDirectory() { return product::DataDirectory(); }
std::string ContinueInstallLauncherPath() { return product::LauncherPath(); }
std::string ContinueInstallProcName() { return product::ExeBaseName(); }
