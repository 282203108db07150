// The install window's pictures: the carousel of the installing card, the
// install button's images, the app logo and the app detail behind them.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "global_config/app_id_name.h"
#include "global_config/g_config.h"
#include "platform/settings.h"
#include "platform/ui/skin.h"
#include "platform/winpath.h"
#include "wrapper/app_detail_fetch.h"
#include "wrapper/carousel_images.h"
#include "wrapper/install_window.h"
#include "wrapper/installer_res_path.h"

namespace {

// App ids starting with this prefix make FetchAppDetail return without asking for detail.
constexpr char kSdkPlaceholderPrefix[] = "com.pcbccsdk.install.";

// The folder under which the carousel pictures and the fetched app icon are stored.
std::string InstallResourcesFolder() {
  return ProductEnv::Instance().GetTempDirectory(TempDirectory::InstallResources);
}

// The converted path's text is what the exists checks test and what the painter is given.
std::string HostPathText(const std::string& windows_path) {
  return platform::winpath::ToHostOrInvalid(windows_path).string();
}

// The outer file of `file` for the configured app, when outer resources are
// on and the app id can name a folder; empty otherwise.
std::string OuterResourcePath(const std::string& file) {
  const GConfig& config = GConfig::Instance();
  // With outer resources off, or no app id usable in file names, the caller falls back to inner
  // resources.
  if (!config.use_outer_resource) return "";
  std::optional<std::string> app_id = AppIdForFileNames(config.install_config.app_id);
  if (!app_id) return "";
  return GetInstallerResPath(*app_id, file);
}

}  // namespace

void InstallWindow::StartCarouselDownload() {
  const GConfig& config = GConfig::Instance();
  // The download thread holds its own reference to the shared records, so they outlive this call.
  std::shared_ptr<std::vector<CarouselImage>> images = config.carousel_images;
  if (!images || images->empty()) return;
  // The records are shared by every window of the process: one download.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  const std::string folder = platform::winpath::Join(
      InstallResourcesFolder(),
      CarouselFolderName(config.install_config.channel_id.value_or(0), config.install_config.app_id));
  platform::Thread([images, folder] { DownloadCarouselImages(images, folder); }).detach();
}

void InstallWindow::BindCarouselAndLogo() {
  app_label_ = Bind<ui::Control>("app_label");
  for (unsigned i = 0; i < kCarouselPositions; ++i) {
    // A dot the skin lacks stays null; ShowCarouselImage checks each one before use.
    carousel_btns_[i] = Bind<ui::Control>(fmt::format("carousel_{}_btn", i).c_str());
  }
  ShowAppLogo();
}

void InstallWindow::ShowFirstCarouselImage() {
  const std::shared_ptr<std::vector<CarouselImage>>& images = GConfig::Instance().carousel_images;
  // Dereferences carousel_images, so the records must be set before this is called.
  if (display_card_) display_card_->SetBkImage(CarouselPicture(*images, 0));
}

void InstallWindow::ShowCarouselImage(unsigned index) {
  const std::shared_ptr<std::vector<CarouselImage>>& images = GConfig::Instance().carousel_images;
  // Example: carousel_index_ 3 and index 5 with four positions: dot 3 is cleared, dot 1 is marked
  // and shown, and carousel_index_ becomes 1.
  if (ui::Control* dot = carousel_btns_[carousel_index_ % kCarouselPositions]) {
    dot->SetBkImage("img/carousel_disable_btn.png");
  }
  const unsigned position = index % kCarouselPositions;
  if (carousel_btns_[position]) carousel_btns_[position]->SetBkImage("img/carousel_enable_btn.png");
  if (display_card_) display_card_->SetBkImage(CarouselPicture(*images, position));
  carousel_index_ = position;
}

std::string InstallWindow::ChooseSkinImage(const std::string& app_image, const std::string& default_image) {
  const std::string outer = OuterResourcePath(app_image);
  if (!outer.empty()) {
    std::error_code ec;
    const std::string host = HostPathText(outer);
    // An error from exists reads as a missing file and falls through to the inner choices.
    if (std::filesystem::exists(host, ec)) {
      LOG("use outer resource. {} {}", app_image, outer);
      return host;
    }
  }
  // SDK-source runs and runs without a target app never use the app's inner image.
  if (GConfig::HasTargetApp() && !GConfig::IsSdkSource()) {
    if (std::shared_ptr<ui::Skin> skin = ui::ProcessSkin()) {
      if (skin->HasFileIgnoringCase(app_image)) {
        LOG("use inner app resource. {}", app_image);
        return app_image;
      }
    } else {
      LOG("get zip res handle failed");
    }
  }
  LOG("use inner default bcc resource. {}", default_image);
  return default_image;
}

void InstallWindow::ShowAppLogo() {
  const std::string outer = OuterResourcePath("img/app_logo.png");
  if (!outer.empty()) {
    LOG("use temp logo. path {}", outer);
    std::error_code ec;
    const std::string host = HostPathText(outer);
    if (std::filesystem::exists(host, ec)) {
      LOG("logo exist. use it");
      if (app_label_) app_label_->SetBkImage(host);
      return;
    }
    LOG("warning. logo not exit. ec {}", ec.value());
  }
  // Without an outer logo, only an app id from the source changes the label: the fetched icon when
  // FetchAppDetail loaded one, else the SDK default image.
  if (GConfig::Instance().app_id_from_source && app_label_) {
    app_label_->SetBkImage(app_icon_path_.empty() ? std::string("img/sdk_bcc.png") : HostPathText(app_icon_path_));
  }
}

// Blocks for at most the scaled total limit. On success it overwrites the configured display name,
// app type and window title; the icon path is set only when the icon loaded and is cleared
// otherwise, so ShowAppLogo falls back to the default image.
void InstallWindow::FetchAppDetail() {
  GConfig& config = GConfig::Instance();
  LOG("FetchAppDetail start.");
  const std::string app_id = config.install_config.app_id.value_or("");
  if (app_id.empty() || app_id.rfind(kSdkPlaceholderPrefix, 0) == 0) {
    LOG("FetchAppDetail return.");
    return;
  }
  // The id still goes to the gateway; only a usable one names the icon file.
  std::string icon_file;
  // Without a usable file name, icon_file stays empty and is passed on as such.
  if (std::optional<std::string> name = AppIdForFileNames(config.install_config.app_id)) {
    icon_file = platform::winpath::Join(InstallResourcesFolder(), *name + ".png");
  }
  FetchedAppDetail fetched;
  const AppDetailWait wait =
      FetchAppDetailWithin(app_id, icon_file, platform::ScaledDuration(kAppDetailTotalLimit), &fetched);
  if (wait == AppDetailWait::kTimedOut) {
    LOG("FetchAppDetail gave up waiting; the window keeps the configured name");
    return;
  }
  if (wait == AppDetailWait::kNoDetail) {
    LOG("GetAppDetail failed.");
    return;
  }
  config.install_config.display_name = fetched.detail.app_name;
  config.install_config.app_type = fetched.detail.game_type;
  window_title_ = fetched.detail.app_name;
  LOG("FetchAppDetail display_name:{}", window_title_);
  if (fetched.icon_loaded) {
    app_icon_path_ = icon_file;
  } else {
    LOG("FetchAppDetail get icon failed.");
    app_icon_path_.clear();
  }
}
