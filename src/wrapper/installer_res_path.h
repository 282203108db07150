// Where a caller of the installer leaves outer resources for an app (its
// icon, logo and install-button images).
#pragma once

#include <string>

// <temp>\Corvane\PlayHarbor\installer_res\<app_id>\<file> as a Windows path
// ("/" in `file` becomes "\"). Empty when `app_id` is not usable as a file
// name (IsAppIdUsableAsFileName): no path is ever built from such an id.
std::string GetInstallerResPath(const std::string& app_id, const std::string& file);
