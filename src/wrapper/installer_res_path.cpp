/*
 * Builds an app's resource path under the temp root, refusing an unusable app id before any path
 * is joined.
 */
#include "wrapper/installer_res_path.h"

#include <algorithm>

#include "foundation/product_env.h"
#include "global_config/app_id_name.h"
#include "platform/winpath.h"

std::string GetInstallerResPath(const std::string& app_id, const std::string& file) {
  if (!IsAppIdUsableAsFileName(app_id)) return "";
  std::string leaf = file;
  std::replace(leaf.begin(), leaf.end(), '/', '\\');
  namespace wp = platform::winpath;
  const std::string temp = ProductEnv::Instance().GetTempDirectory(TempDirectory::Root);
  return wp::Join(wp::Join(wp::Join(temp, "installer_res"), app_id), leaf);
}
