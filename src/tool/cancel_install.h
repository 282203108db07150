// The cancel step: the installed product's uninstaller removes an
// installation that the user abandoned.
#pragma once

#include <string>

// --cancel-install "1" --force-uninstall "1" (BuildCommandLine form).
std::string UninstallerCommandLine();

// "Uninstall.exe" in the main client's folder (not created).
std::string UninstallerPath();

// Starts the uninstaller with UninstallerCommandLine() in the main client's
// folder, without waiting; its result is not looked at. When no file,
// folder or link of that name exists, only logs "uninstaller not exist.".
void Uninstall();
