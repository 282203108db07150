/*
 * Downloads the carousel pictures into a per-channel folder and decides what each position shows.
 * The downloader writes each entry's path and then stores its loaded flag with release order.
 * Readers load the flags with acquire, so once they see every flag set they also see the paths.
 * The downloaded set is used only when every entry has loaded; otherwise each position falls back
 * to the skin's picture.
 */
#include "wrapper/carousel_images.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "foundation/logger.h"
#include "global_config/app_id_name.h"
#include "network/http_request.h"
#include "network/winhttp_client.h"
#include "platform/ui/picture_check.h"
#include "platform/winpath.h"

namespace {

// Filesystem errors are swallowed through `ec`, so a file that cannot be checked counts as not
// arrived.
bool Arrived(const network::HttpResponse& response, const std::filesystem::path& host) {
  std::error_code ec;
  return !network::RequestFailed(response) && std::filesystem::exists(host, ec);
}

}  // namespace

std::string CarouselFolderName(uint64_t channel_id, const std::optional<std::string>& app_id) {
  return fmt::format("{}_{}", channel_id, AppIdForFileNames(app_id).value_or("PlayHarbor"));
}

void DownloadCarouselImages(const std::shared_ptr<std::vector<CarouselImage>>& images, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path host_folder = platform::winpath::ToHostOrInvalid(folder);
  std::error_code ec;
  // Emptying the folder first keeps no pictures from an earlier run that had more entries.
  fs::remove_all(host_folder, ec);
  fs::create_directories(host_folder, ec);
  for (size_t i = 0; i < images->size(); ++i) {
    CarouselImage& image = (*images)[i];
    // Named by index, for example entry 2 becomes "carousel_2.png".
    image.path = platform::winpath::Join(folder, fmt::format("carousel_{}.png", i));
    const fs::path host = platform::winpath::ToHostOrInvalid(image.path);
    // Removed before downloading so a stale file cannot make Arrived true.
    fs::remove(host, ec);
    // A picture past the decoding limit stops downloading there.
    bool arrived = Arrived(network::CurlDownload(image.url, image.path, ui::kMaxPictureFileBytes), host);
    if (!arrived) {
      // Second attempt with the other client, under the same size cap.
      arrived = Arrived(network::WinHttpDownload(image.url, image.path, nullptr, std::nullopt,
                                                 network::SmallFileDownload(ui::kMaxPictureFileBytes)),
                        host);
    }
    const bool usable = arrived && ui::IsUsablePicture(host);
    if (!usable) {
      if (arrived) LOG("carousel image {} is not a usable picture", i);
      fs::remove(host, ec);  // error pages and partial files too
    }
    // Release order pairs with the acquire load in AllCarouselImagesLoaded and is stored only
    // after the file is settled.
    image.loaded.store(usable, std::memory_order_release);
  }
}

bool AllCarouselImagesLoaded(const std::vector<CarouselImage>& images) {
  // An empty list counts as not loaded, so the skin pictures are shown.
  if (images.empty()) return false;
  for (const CarouselImage& image : images) {
    if (!image.loaded.load(std::memory_order_acquire)) return false;
  }
  return true;
}

std::string CarouselPicture(const std::vector<CarouselImage>& images, unsigned position) {
  // A position past the list falls back even when everything loaded; for example, with 3 loaded
  // images, position 3 gives "img/carousel_3.png".
  if (position < images.size() && AllCarouselImagesLoaded(images)) {
    return platform::winpath::ToHostOrInvalid(images[position].path).string();
  }
  return fmt::format("img/carousel_{}.png", position);
}
