// The install window's carousel: where its downloaded pictures live, their
// download (on a thread of its own) and which picture a position shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "global_config/install_config.h"

inline constexpr unsigned kCarouselPositions = 4;

// "<channel_id>_<app_id>", or "<channel_id>_PlayHarbor" when the app id is
// absent, empty or not usable as a file name.
std::string CarouselFolderName(uint64_t channel_id, const std::optional<std::string>& app_id);

// Empties `folder` (a Windows path), then downloads each image into
// "carousel_<i>.png" there: libcurl first, the WinHTTP-style client when
// libcurl fails. An entry is `loaded` only when its file arrived and is a
// picture within the decoding limits (IsUsablePicture); any other file
// (error page, partial or refused picture) is removed. Writes only the entries; safe to run on its own thread while the
// UI thread reads them.
void DownloadCarouselImages(const std::shared_ptr<std::vector<CarouselImage>>& images, const std::string& folder);

// True when `images` is not empty and every entry is loaded (acquire).
bool AllCarouselImagesLoaded(const std::vector<CarouselImage>& images);

// The picture of `position` (0..3): the host path of the downloaded entry
// when every entry is loaded and the position has one, else the skin's
// "img/carousel_<position>.png".
std::string CarouselPicture(const std::vector<CarouselImage>& images, unsigned position);
